#pragma once
// One WebSocket connection: its UUID, the connection and its outgoing queue.

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/awaitable.hpp"
#include "common/limits.hpp"
#include "endpoint/connection.hpp"
#include "endpoint/envelope.hpp"
#include "endpoint/queue.hpp"

namespace switchboard {

class WSPeer : public std::enable_shared_from_this<WSPeer> {
 public:
  // `executor` is the connection's strand: the writer runs on it.
  WSPeer(asio::any_io_executor executor, std::shared_ptr<WebSocketConnection> conn,
         const Limits& limits);

  const boost::uuids::uuid& uuid() const { return uuid_; }
  // The canonical 36-character text form, for logs.
  const std::string& uuid_text() const { return uuid_text_; }

  // Queues a message for the client, waiting while the queue is full. Once the
  // session has ended the message is dropped with a "write:" log line instead.
  asio::awaitable<void> Answer(WSMsg msg);
  // The same without waiting: a notification that waits in line for room.
  void AnswerDetached(WSMsg msg);

  // The writer: takes messages from the queue in order and writes them, all
  // that are waiting in one go, until the queue is closed and drained. The
  // queue starts it with its first message, so a connection that is never
  // sent anything holds no writer.
  static asio::awaitable<void> WorkAnswers(std::shared_ptr<WSPeer> peer);

  // Stops the queue: messages queued so far are still written.
  void CloseAnswers() { answers_.Close(); }
  // After CloseAnswers: waits until the writer has written what was queued;
  // after `limit` the connection is cut, which fails the write in progress.
  asio::awaitable<void> AwaitAnswersWritten(std::chrono::steady_clock::duration limit);
  // True until the session has ended.
  bool open() const { return !answers_.closed(); }

  WebSocketConnection& conn() { return *conn_; }

  friend bool operator==(const WSPeer& a, const WSPeer& b) { return a.uuid_ == b.uuid_; }

 private:
  const boost::uuids::uuid uuid_;
  const std::string uuid_text_;
  void startWriter();

  asio::any_io_executor executor_;
  std::shared_ptr<WebSocketConnection> conn_;
  const Limits& limits_;
  BoundedQueue<WSMsg> answers_;
  // Touched only on the strand: set when the writer has drained the closed queue.
  bool answers_written_ = false;
  Timer answers_written_signal_;
};

}  // namespace switchboard
