#include "signalling/cluster/redis_url.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace switchboard {
namespace {

constexpr std::string_view kScheme = "redis://";
constexpr std::string_view kSentinelScheme = "redis-sentinel://";
constexpr std::string_view kUnixScheme = "unix://";
constexpr int kSentinelPort = 26379;

bool StartsUrl(std::string_view element) {
  return element.starts_with(kScheme) || element.starts_with(kSentinelScheme) ||
         element.starts_with(kUnixScheme) || element.starts_with('/');
}

// The scheme's length for the forms that may carry a password, else 0.
std::size_t AuthorityStart(std::string_view text) {
  if (text.starts_with(kScheme)) return kScheme.size();
  if (text.starts_with(kSentinelScheme)) return kSentinelScheme.size();
  return 0;
}

std::optional<int> Number(std::string_view text, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded, so that a password may hold '@', ':' or '/'.
std::optional<std::string> Unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

Error Bad(std::string_view text, std::string_view why) {
  return Error::Make("bad redis URL " + RedactedRedisUrl(text) + ": " + std::string(why));
}

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<Error> ParseHostPort(std::string_view all, std::string_view hostport, HostPort& url) {
  std::string_view port;
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return Bad(all, "unclosed '[' in the host");
    url.host = std::string(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Bad(all, "text after the host");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = hostport.rfind(':');
    url.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
    if (colon != std::string_view::npos && port.empty()) return Bad(all, "empty port");
  }
  if (url.host.empty()) return Bad(all, "no host");
  if (!port.empty()) {
    auto number = Number(port, 1, 65535);
    if (!number) return Bad(all, "the port is not a number from 1 to 65535");
    url.port = *number;
  }
  return std::nullopt;
}

std::optional<Error> ParseUserInfo(std::string_view all, std::string_view info, RedisUrl& url) {
  const auto colon = info.find(':');
  auto user = Unescaped(info.substr(0, colon));
  auto password =
      Unescaped(colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1));
  if (!user || !password) return Bad(all, "bad %-escape in the user or password");
  url.user = std::move(*user);
  url.password = std::move(*password);
  return std::nullopt;
}

std::optional<Error> ParseHostPort(std::string_view all, std::string_view hostport, RedisUrl& url) {
  HostPort at{"", url.port};
  if (auto e = ParseHostPort(all, hostport, at)) return e;
  url.host = std::move(at.host);
  url.port = at.port;
  return std::nullopt;
}

// redis-sentinel://[user[:password]@]host[:port][,host[:port]...]/NAME
std::variant<RedisUrl, Error> ParseSentinelUrl(std::string_view text) {
  RedisUrl url;
  url.host.clear();
  std::string_view rest = text.substr(kSentinelScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size())
    return Bad(text, "a sentinel URL ends with /NAME, the master's name");
  url.master = std::string(rest.substr(slash + 1));
  if (url.master.find('/') != std::string::npos) return Bad(text, "a '/' in the master's name");
  std::string_view authority = rest.substr(0, slash);
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (auto e = ParseUserInfo(text, authority.substr(0, at), url)) return std::move(*e);
    authority = authority.substr(at + 1);
  }
  for (;;) {
    const auto comma = authority.find(',');
    HostPort sentinel{"", kSentinelPort};
    if (auto e = ParseHostPort(text, authority.substr(0, comma), sentinel)) return std::move(*e);
    url.sentinels.push_back(std::move(sentinel));
    if (comma == std::string_view::npos) break;
    authority = authority.substr(comma + 1);
  }
  return url;
}

}  // namespace

std::variant<RedisUrl, Error> ParseRedisUrl(std::string_view text) {
  RedisUrl url;
  if (text.starts_with('/') || text.starts_with(kUnixScheme)) {
    url.unix_path = std::string(text.starts_with('/') ? text : text.substr(kUnixScheme.size()));
    if (!url.unix_path.starts_with('/')) return Bad(text, "a socket path is absolute");
    return url;
  }
  if (text.starts_with(kSentinelScheme)) return ParseSentinelUrl(text);
  if (!text.starts_with(kScheme)) return Bad(text, "expected redis://host:port or a socket path");
  std::string_view rest = text.substr(kScheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      auto number = Number(db, 0, 1 << 20);
      if (!number) return Bad(text, "the database is not a number");
      url.db = *number;
    }
  }
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (auto e = ParseUserInfo(text, authority.substr(0, at), url)) return std::move(*e);
    authority = authority.substr(at + 1);
  }
  if (authority.find(',') != std::string_view::npos)
    return Bad(text, "a ',' in the host (each URL of a list starts with its scheme)");
  if (auto e = ParseHostPort(text, authority, url)) return std::move(*e);
  return url;
}

std::vector<std::string_view> SplitRedisShards(std::string_view text) {
  std::vector<std::string_view> urls;
  std::size_t url_start = 0;
  for (std::size_t start = 0;;) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (start != 0 && StartsUrl(text.substr(start, comma - start))) {
      urls.push_back(text.substr(url_start, start - 1 - url_start));
      url_start = start;
    }
    if (comma == text.size()) break;
    start = comma + 1;
  }
  urls.push_back(text.substr(url_start));
  return urls;
}

std::variant<std::vector<RedisUrl>, Error> ParseRedisShards(std::string_view text) {
  std::vector<RedisUrl> shards;
  for (std::string_view element : SplitRedisShards(text)) {
    auto parsed = ParseRedisUrl(element);
    if (auto* e = std::get_if<Error>(&parsed)) return std::move(*e);
    shards.push_back(std::get<RedisUrl>(std::move(parsed)));
  }
  return shards;
}

std::vector<TextSpan> RedisUrlPasswordSpans(std::string_view text) {
  std::vector<TextSpan> spans;
  for (std::string_view url : SplitRedisShards(text)) {
    const std::size_t scheme = AuthorityStart(url);
    if (scheme == 0) continue;
    const std::string_view rest = url.substr(scheme);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    const std::size_t offset = static_cast<std::size_t>(url.data() - text.data());
    spans.push_back(TextSpan{offset + scheme + colon + 1, at - colon - 1});
  }
  return spans;
}

std::string RedactedRedisUrl(std::string_view text) {
  std::string shown;
  std::size_t from = 0;
  for (const TextSpan& password : RedisUrlPasswordSpans(text)) {
    shown.append(text.substr(from, password.offset - from)).append("***");
    from = password.offset + password.length;
  }
  return shown.append(text.substr(from));
}

}  // namespace switchboard
