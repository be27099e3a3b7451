#include "signalling/cluster/redis_url.hpp"

#include <charconv>
#include <optional>

namespace switchboard {
namespace {

constexpr std::string_view kScheme = "redis://";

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
std::optional<Error> ParseHostPort(std::string_view all, std::string_view hostport, RedisUrl& url) {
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

}  // namespace

std::variant<RedisUrl, Error> ParseRedisUrl(std::string_view text) {
  RedisUrl url;
  if (text.starts_with('/')) {
    url.unix_path = std::string(text);
    return url;
  }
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
  if (auto e = ParseHostPort(text, authority, url)) return std::move(*e);
  return url;
}

std::optional<TextSpan> RedisUrlPasswordSpan(std::string_view text) {
  if (!text.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = text.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return TextSpan{kScheme.size() + colon + 1, at - colon - 1};
}

std::string RedactedRedisUrl(std::string_view text) {
  const std::optional<TextSpan> password = RedisUrlPasswordSpan(text);
  if (!password) return std::string(text);
  return std::string(text.substr(0, password->offset)) + "***" +
         std::string(text.substr(password->offset + password->length));
}

}  // namespace switchboard
