#pragma once
// What the checks before an upgrade decide about a request on the WebSocket
// route, beside the handshake's own: whether it may open a session, and
// which room the session's joins go to.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/default_room.hpp"
#include "endpoint/http_exchange.hpp"

namespace switchboard {

struct SessionAdmission {
  unsigned status = 0;             // 0: admitted; else the HTTP status it is answered with
  std::string reason;              // one line, for the log and the answer's body
  std::string room{kDefaultRoom};  // admitted: the room the session joins
};

// `token_room`: the room the client's join token names, when it names one.
using AdmissionCheck = std::function<SessionAdmission(
    const HttpRequest& request, const std::optional<std::string>& token_room)>;

}  // namespace switchboard
