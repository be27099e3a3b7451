#pragma once
// The server's side of the WebSocket opening handshake.

#include <string>
#include <string_view>

#include "endpoint/http_exchange.hpp"

namespace switchboard {

struct HandshakeCheck {
  unsigned status = 0;  // 0 when the request may be upgraded, else the HTTP status to answer
  std::string reason;   // why not, for the log
};

// Checks an upgrade request, in this order: Connection has the token
// upgrade, Upgrade has websocket, the method is GET, Sec-WebSocket-Version
// has 13, Sec-WebSocket-Key is present and not blank.
HandshakeCheck CheckUpgradeRequest(const HttpRequest& request);

// The answer to a failed handshake: the status, Sec-Websocket-Version: 13 and
// the reason phrase with a line feed as a plain-text body.
HttpResponse HandshakeFailure(const HttpRequest& request, unsigned status);

// The exact 101 response that accepts the handshake.
std::string SwitchingProtocols(const HttpRequest& request);

// True when a comma-separated header holds the token, compared case-insensitively.
bool HeaderHasToken(const HttpRequest& request, std::string_view field, std::string_view token);

}  // namespace switchboard
