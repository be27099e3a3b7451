#pragma once
// Where the lobby's shared store is: redis://[user[:password]@]host[:port][/db],
// or the path of a Unix socket.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace switchboard {

struct RedisUrl {
  std::string host;  // empty when `unix_path` is set
  int port = 6379;
  std::string unix_path;  // a socket path instead of host and port
  std::string user;       // empty: the default user
  std::string password;   // empty: no AUTH
  int db = 0;

  friend bool operator==(const RedisUrl&, const RedisUrl&) = default;
};

// Where the password stands in a URL's text ("redis://user:PASSWORD@host").
struct TextSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::optional<TextSpan> RedisUrlPasswordSpan(std::string_view text);

// The URL's parts, or an error whose text shows the URL without its password.
std::variant<RedisUrl, Error> ParseRedisUrl(std::string_view text);

// The URL as given, its password (if any) replaced by "***": safe to log.
std::string RedactedRedisUrl(std::string_view text);

}  // namespace switchboard
