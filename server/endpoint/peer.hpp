#pragma once
// One WebSocket connection: its UUID, the connection and its outgoing queue.

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <memory>
#include <string>

#include "endpoint/connection.hpp"
#include "endpoint/envelope.hpp"
#include "endpoint/queue.hpp"

namespace switchboard {

inline constexpr std::size_t kOutgoingQueueCapacity = 10;

class WSPeer {
 public:
  WSPeer(asio::any_io_executor executor, std::shared_ptr<WebSocketConnection> conn);

  const boost::uuids::uuid& uuid() const { return uuid_; }
  // The canonical 36-character text form, for logs.
  const std::string& uuid_text() const { return uuid_text_; }

  // Queues a message for the client, waiting while 10 are queued. Once the
  // session has ended the message is dropped with a "write:" log line instead.
  asio::awaitable<void> Answer(WSMsg msg);
  // The same without waiting: a notification that waits in line for room.
  void AnswerDetached(WSMsg msg);

  // The writer: takes messages from the queue in order and writes them,
  // all that are waiting in one go. Returns once the queue is closed and drained.
  asio::awaitable<void> WorkAnswers();

  // Stops the queue: messages queued so far are still written.
  void CloseAnswers() { answers_.Close(); }
  // True until the session has ended.
  bool open() const { return !answers_.closed(); }

  WebSocketConnection& conn() { return *conn_; }

  friend bool operator==(const WSPeer& a, const WSPeer& b) { return a.uuid_ == b.uuid_; }

 private:
  const boost::uuids::uuid uuid_;
  const std::string uuid_text_;
  std::shared_ptr<WebSocketConnection> conn_;
  BoundedQueue<WSMsg> answers_;
};

}  // namespace switchboard
