#pragma once
// An upgraded WebSocket connection, as the session and the writer see it.
// The session reads whole messages; the writer writes ready-made frames.
// Both run on the connection's strand.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace switchboard {

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Reads the next whole data message, text or binary. Pings are answered
  // and a close frame is echoed before the read fails. The view stays valid
  // until the next call.
  virtual boost::asio::awaitable<Error> ReadMessage(std::string_view& message) = 0;

  // Writes bytes holding one or more complete server frames.
  virtual boost::asio::awaitable<Error> WriteFrames(std::string_view frames) = 0;

  // Ends the connection without a close frame (over TLS after the closing alert).
  virtual boost::asio::awaitable<void> Close() = 0;

  // Cuts the connection at once, failing any write in progress.
  virtual void Abort() = 0;
};

}  // namespace switchboard
