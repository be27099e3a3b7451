#pragma once
// GET /ice: the STUN and TURN servers for a client's RTCPeerConnection, with
// TURN credentials made for this client and valid for the configured time.
//
// Two hooks decide who may ask, both optional:
// - `identify` names the client (the credential's user) or refuses the
//   request; without it every request gets a random user id of its own;
// - `origin_allowed` says whether a page of the given Origin may read the
//   answer; without it every origin may. A request without an Origin header
//   does not come from a page and needs no such leave.
// Both are called on the request's core, from any core at once.
// An allowed Origin gets the CORS headers its page needs, on the answer and
// on a refusal. A CORS preflight (OPTIONS with Access-Control-Request-Method)
// is answered for pages that send an Authorization header; every other
// method gets 405.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/counters.hpp"
#include "endpoint/http_exchange.hpp"
#include "ice/turn_credentials.hpp"
#include "ice/turn_secret.hpp"

namespace switchboard {

struct IceRefusal {
  unsigned status;     // the HTTP status to answer, e.g. 401
  std::string reason;  // why, for the log
};
using IceAnonymous = std::monostate;  // no name: a random id for this request
using IceIdentity = std::variant<IceAnonymous, std::string, IceRefusal>;
using IdentifyClient = std::function<IceIdentity(const HttpRequest&)>;
using OriginAllowed = std::function<bool(std::string_view origin)>;

struct IceReply {
  HttpResponse response;
  std::string log;  // the log line for it
  Metric counted;   // the count it adds to
};

class IceRoute {
 public:
  IceRoute(IceSettings settings, const TurnSecret& secret, IdentifyClient identify = {},
           OriginAllowed origin_allowed = {});

  // The answer to one request on /ice from `remote` at Unix time `now`.
  IceReply Reply(const HttpRequest& request, std::string_view remote, std::int64_t now) const;

  // Logs, counts and sends the reply: the route's handler.
  boost::asio::awaitable<void> Serve(HttpExchange& exchange) const;

 private:
  IceSettings settings_;
  const TurnSecret& secret_;
  IdentifyClient identify_;
  OriginAllowed origin_allowed_;
};

}  // namespace switchboard
