#pragma once
// The ICE servers handed to clients, and the short-lived TURN credentials of
// the shared-secret scheme TURN servers accept: the username is
// "<expiry>:<user>" (the expiry in Unix seconds), the password
// base64(HMAC-SHA1(secret, username)). A TURN server holding the same secret
// checks the password and refuses the username once its expiry has passed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace switchboard {

struct IceUrls {
  std::vector<std::string> stun;  // stun: and stuns: URLs, as given
  std::vector<std::string> turn;  // turn: and turns: URLs, as given
};

// A comma-separated list of STUN and TURN URLs (RFC 7064, RFC 7065):
// "stun:host[:port]", "stuns:…", "turn:host[:port][?transport=udp|tcp]",
// "turns:…". Spaces around an item are dropped; an empty item, another
// scheme, a missing host or a bad port or query is an error naming the item.
std::variant<IceUrls, Error> ParseIceUrls(std::string_view list);

// What -ice-urls, -turn-secret and -turn-ttl amount to.
struct IceSettings {
  IceUrls urls;
  std::string secret_path;  // the file holding the shared secret; empty: none
  std::chrono::seconds ttl;
};

inline constexpr std::string_view kDefaultTurnTtl = "24h";

// The settings from the three options as given, or the option error line
// (Go's flag wording). An empty `urls` means the route is off, an empty
// `ttl` the default (as an empty -metrics means none, an empty -ws port 80).
std::variant<IceSettings, Error> ParseIceSettings(std::string_view urls,
                                                  std::string_view secret_path,
                                                  std::string_view ttl);

// base64(HMAC-SHA1(secret, username)).
std::string TurnPassword(std::string_view secret, std::string_view username);

// "<expires>:<user>".
std::string TurnUsername(std::int64_t expires, std::string_view user);

// The answer to GET /ice, ready for `new RTCPeerConnection(answer)`:
//   {"iceServers":[{"urls":[stun…]},{"urls":[turn…],"username":…,"credential":…}],
//    "ttl":<ttl>,"expires":<now + ttl>}
// An entry without URLs is left out; the TURN entry has credentials for
// `user` made with `secret`. `now` and `ttl` in seconds.
std::string IceAnswer(const IceUrls& urls, std::string_view secret, std::string_view user,
                      std::int64_t now, std::int64_t ttl);

}  // namespace switchboard
