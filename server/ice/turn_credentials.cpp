/*
 * Turns the three ICE options into checked settings and, for a request, those settings into the
 * JSON a client receives. ParseIceSettings reads the lifetime first and then the URL list, which
 * ParseIceUrls splits and AddUrl sorts into STUN and TURN. IceAnswer later writes one entry for
 * each group that has URLs, and gives the TURN entry a username from TurnUsername and a password
 * from TurnPassword. The functions share no changing state: input comes in by argument, and parse
 * errors go back as values.
 */
#include "ice/turn_credentials.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <charconv>

#include "ice/duration.hpp"

namespace switchboard {
namespace {

// Only text is folded, so lower must already be in lower case. The cast is needed because
// std::tolower is undefined for negative char values.
bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What may stand in a host name: RFC 3986's unreserved characters,
// percent-escapes and the sub-delimiters (less the comma that separates items).
bool HostCharacter(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("-._~%!$&'()*+;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// "host", "host:port", "[v6]" or "[v6]:port"; why not, else empty.
std::string CheckHostPort(std::string_view hostport) {
  // An empty port stands for none given, since a colon with nothing after it returns early in both
  // branches.
  std::string_view host = hostport, port;
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return "an IPv6 address without its closing ']'";
    host = hostport.substr(1, close - 1);
    if (host.empty()) return "no host";
    for (unsigned char c : host) {
      if (!std::isxdigit(c) && c != ':' && c != '.') return "a bad IPv6 address";
    }
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "a bad character after the IPv6 address";
      port = rest.substr(1);
      if (port.empty()) return "an empty port";
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets does not get through: its
    // later colons end up in the port, or its host is empty.
    std::size_t colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      if (port.empty()) return "an empty port";
    }
    if (host.empty()) return "no host";
    for (unsigned char c : host) {
      if (!HostCharacter(c)) return "a bad character in the host";
    }
  }
  if (!port.empty()) {
    unsigned value = 0;
    // from_chars stops at the first character that is no digit, so the end is compared too: 80x
    // gives 80 but is refused. A number too large for unsigned comes back as an error code.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return "a bad port (1 to 65535)";
    }
  }
  return {};
}

// Files `item` under urls, or says why it cannot be handed out.
Error AddUrl(std::string_view item, IceUrls& urls) {
  // urls is changed only after the checks have passed, and item is stored as given, query
  // included.
  auto fail = [item](std::string_view why) {
    return Error::Make("\"" + std::string(item) +
                       "\" is not a STUN or TURN URL: " + std::string(why));
  };
  if (item.empty()) return Error::Make("an empty URL in the list");
  std::size_t colon = item.find(':');
  if (colon == std::string_view::npos) return fail("no scheme (stun:, stuns:, turn: or turns:)");
  std::string_view scheme = item.substr(0, colon), rest = item.substr(colon + 1);
  const bool stun = EqualsLower(scheme, "stun") || EqualsLower(scheme, "stuns");
  const bool turn = EqualsLower(scheme, "turn") || EqualsLower(scheme, "turns");
  if (!stun && !turn) return fail("the scheme is not stun:, stuns:, turn: or turns:");
  if (rest.starts_with("//")) return fail("the host follows the scheme directly (turn:host:port)");
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    if (stun) return fail("a STUN URL takes no query");
    if (!EqualsLower(query, "transport=udp") && !EqualsLower(query, "transport=tcp")) {
      return fail("the only query is transport=udp or transport=tcp");
    }
    rest = rest.substr(0, q);
  }
  if (std::string why = CheckHostPort(rest); !why.empty()) return fail(why);
  (stun ? urls.stun : urls.turn).emplace_back(item);
  return {};
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Writes the member without braces, so that IceAnswer can add the username and credential to the
// same object.
void AppendUrls(std::string& out, const std::vector<std::string>& list) {
  out += "\"urls\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    AppendJsonString(out, list[i]);
  }
  out.push_back(']');
}

std::string InvalidValue(std::string_view flag, std::string_view value, const Error& why) {
  return "invalid value \"" + std::string(value) + "\" for flag -" + std::string(flag) + ": " +
         why.text();
}

}  // namespace

std::variant<IceUrls, Error> ParseIceUrls(std::string_view list) {
  IceUrls urls;
  // The body runs before the comma is tested, so an empty list, or the empty rest after a trailing
  // comma, reaches AddUrl and is refused.
  for (;;) {
    std::size_t comma = list.find(',');
    if (Error e = AddUrl(Trim(list.substr(0, comma)), urls)) return e;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return urls;
}

std::variant<IceSettings, Error> ParseIceSettings(std::string_view urls,
                                                  std::string_view secret_path,
                                                  std::string_view ttl) {
  IceSettings settings{{}, std::string(secret_path), {}};
  // Checked before the return for empty urls, so a bad -turn-ttl is reported even when the route
  // is off.
  auto duration = ParseDuration(ttl.empty() ? kDefaultTurnTtl : ttl);
  if (auto* e = std::get_if<Error>(&duration)) {
    return Error::Make(InvalidValue("turn-ttl", ttl, *e));
  }
  settings.ttl = std::get<std::chrono::seconds>(duration);
  if (settings.ttl.count() == 0) {
    return Error::Make(InvalidValue("turn-ttl", ttl, Error::Make("the life must be at least 1s")));
  }
  if (urls.empty()) return settings;
  auto parsed = ParseIceUrls(urls);
  if (auto* e = std::get_if<Error>(&parsed)) return Error::Make(InvalidValue("ice-urls", urls, *e));
  settings.urls = std::move(std::get<IceUrls>(parsed));
  if (!settings.urls.turn.empty() && settings.secret_path.empty()) {
    return Error::Make("flag -turn-secret is needed for the turn: and turns: URLs of -ice-urls");
  }
  return settings;
}

std::string TurnPassword(std::string_view secret, std::string_view username) {
  static const unsigned char kNoKey = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const void* key = secret.empty() ? &kNoKey : static_cast<const void*>(secret.data());
  HMAC(EVP_sha1(), key, static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest, &length);
  // Base64 writes four characters for each three bytes begun: the 20 bytes of SHA-1 give 28.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator and is
  // not in the returned count.
  std::string out(4 * ((length + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string TurnUsername(std::int64_t expires, std::string_view user) {
  return std::to_string(expires) + ":" + std::string(user);
}

std::string IceAnswer(const IceUrls& urls, std::string_view secret, std::string_view user,
                      std::int64_t now, std::int64_t ttl) {
  // With now 1000 and ttl 86400 this is 87400, in the username and in the expires field alike.
  const std::int64_t expires = now + ttl;
  std::string out = "{\"iceServers\":[";
  if (!urls.stun.empty()) {
    out += "{";
    AppendUrls(out, urls.stun);
    out += "}";
  }
  if (!urls.turn.empty()) {
    if (!urls.stun.empty()) out.push_back(',');
    // The password is computed over this exact string, before JSON escaping; the client's parser
    // undoes the escaping, so the TURN server hashes the same bytes.
    const std::string username = TurnUsername(expires, user);
    out += "{";
    AppendUrls(out, urls.turn);
    out += ",\"username\":";
    AppendJsonString(out, username);
    out += ",\"credential\":";
    AppendJsonString(out, TurnPassword(secret, username));
    out += "}";
  }
  out += "],\"ttl\":" + std::to_string(ttl) + ",\"expires\":" + std::to_string(expires) + "}";
  return out;
}

}  // namespace switchboard
