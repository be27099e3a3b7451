#pragma once
// An upgraded WebSocket connection, as the session and the writer see it.
// The session reads whole messages; the writer writes ready-made frames.
// Both run on the connection's core, and so do all calls below except
// activity() and executor(), which anyone may call.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "endpoint/activity.hpp"

namespace switchboard {

// The close code of a server that goes away.
inline constexpr std::uint16_t kGoingAwayCode = 1001;

// Why a read is interrupted from outside; the session's end is counted so.
enum class Interruption : std::uint8_t { shutdown, silence, slow_consumer };

// What a read of the input that has arrived found.
struct ReadResult {
  enum class Status : std::uint8_t {
    message,  // `message` holds a whole data message
    waiting,  // no whole message yet: call AwaitInput, then read again
    ended,    // the session ends; `error` says why
  };
  Status status = Status::waiting;
  std::string_view message;  // valid until the next read
  Error error;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Reads the next whole data message, text or binary, from the input that
  // has arrived, without waiting for the client. Pings are answered and a
  // close frame is echoed before the read ends the session. After a bounded
  // amount of input the read lets the core's other ready work run first,
  // so that a client that never lets its session wait cannot hold the core.
  virtual boost::asio::awaitable<ReadResult> ReadMessage() = 0;

  // Calls `on_input` once, on its core, when a read may find more: bytes
  // from the client, its end, a failure or an interruption. Only the
  // socket's wait is held meanwhile, no coroutine, so an idle connection
  // costs little. The caller keeps the connection alive until then.
  virtual void AwaitInput(std::function<void()> on_input) = 0;

  // Makes the wait for input, or the next read, end the session with
  // `reason` at once; writing goes on. The first interruption is the one
  // that counts.
  virtual void InterruptRead(std::string reason, Interruption why) = 0;

  // Writes bytes holding one or more complete server frames.
  virtual boost::asio::awaitable<Error> WriteFrames(std::string_view frames) = 0;
  // The same for frames given in pieces, written in order with nothing between them.
  virtual boost::asio::awaitable<Error> WriteFrames(
      const std::vector<std::string_view>& pieces) = 0;

  // Sends a ping with no data.
  virtual boost::asio::awaitable<Error> Ping() = 0;

  // Sends a close frame with `code` (and `reason`, if any), as the server's
  // last frame; a client that does not take it in a few seconds has its
  // connection cut.
  virtual boost::asio::awaitable<void> SendClose(std::uint16_t code, std::string reason = {}) = 0;
  // After the server's close frame: reads and drops what the client still
  // sends until it has answered and gone quiet (at most close_reply), so that
  // closing a socket with unread input does not reset the connection and
  // lose the close frame on its way.
  virtual boost::asio::awaitable<void> DiscardInput() = 0;

  // Ends the connection without a close frame (over TLS after the closing alert).
  virtual boost::asio::awaitable<void> Close() = 0;

  // Cuts the connection at once, failing any write in progress.
  virtual void Abort() = 0;

  // Since when the connection has waited for the client, to read or to write.
  virtual Activity& activity() = 0;

  // The connection's core.
  virtual boost::asio::any_io_executor executor() = 0;
};

}  // namespace switchboard
