#pragma once
// Where the lobby's shared store is: one shard's URL, or several separated
// by commas. A shard is redis://[user[:password]@]host[:port][/db], a Unix
// socket (unix:///path, or the bare path), or the master that sentinels
// know by name: redis-sentinel://[user[:password]@]host[:port][,host[:port]...]/NAME.
// In a list, an element that is not itself a URL continues the sentinels of
// the one before it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace switchboard {

struct HostPort {
  std::string host;
  int port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

struct RedisUrl {
  std::string host;  // empty when `unix_path` is set, or sentinels are
  int port = 6379;
  std::string unix_path;  // a socket path instead of host and port
  std::string user;       // empty: the default user
  std::string password;   // empty: no AUTH
  int db = 0;
  // Set for a master found through sentinels: where to ask, and its name
  // there. The user and password are the master's; sentinels get no AUTH.
  std::vector<HostPort> sentinels = {};
  std::string master = {};

  friend bool operator==(const RedisUrl&, const RedisUrl&) = default;
};

// Where a password stands in the text ("redis://user:PASSWORD@host"), for
// every URL of a list.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::vector<TextSpan> RedisUrlPasswordSpans(std::string_view text);

// One URL's parts, or an error whose text shows the URL without its password.
std::variant<RedisUrl, Error> ParseRedisUrl(std::string_view text);
// Every shard's, in the order given.
std::variant<std::vector<RedisUrl>, Error> ParseRedisShards(std::string_view text);
// The URLs of a list, each as written.
std::vector<std::string_view> SplitRedisShards(std::string_view text);

// The text as given, each password replaced by "***": safe to log.
std::string RedactedRedisUrl(std::string_view text);

}  // namespace switchboard
