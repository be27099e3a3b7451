#pragma once
// One WebSocket connection: its UUID, the connection and its outgoing queue.
// A connection that has been sent nothing holds no queue, no writer and no
// timer: the queue is made with the first message.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "access/rate_limit.hpp"
#include "common/awaitable.hpp"
#include "common/limits.hpp"
#include "endpoint/budget.hpp"
#include "endpoint/connection.hpp"
#include "endpoint/envelope.hpp"
#include "endpoint/queue.hpp"

namespace switchboard {

// A message on its way to a client, with its encoded size and its share of
// the process's budget of bytes in flight.
struct Outgoing {
  // A constructor, not aggregate initialisation: see WSMsg.
  Outgoing(WSMsg m, std::size_t b, BudgetCharge c)
      : msg(std::move(m)), bytes(b), charge(std::move(c)) {}

  WSMsg msg;
  std::size_t bytes;
  BudgetCharge charge;
};

struct OutgoingBytes {
  std::size_t operator()(const Outgoing& o) const { return o.bytes; }
};

class WSPeer : public std::enable_shared_from_this<WSPeer> {
 public:
  // The writer runs on the connection's strand. `in_flight` is the
  // process's budget for bytes queued to clients.
  WSPeer(std::shared_ptr<WebSocketConnection> conn, const Limits& limits, ByteBudget& in_flight);
  ~WSPeer();
  WSPeer(const WSPeer&) = delete;
  WSPeer& operator=(const WSPeer&) = delete;

  const boost::uuids::uuid& uuid() const { return uuid_; }
  // The canonical 36-character text form, for logs; made when asked for.
  std::string uuid_text() const;
  // The connection's strand.
  asio::any_io_executor executor() const { return conn_->executor(); }

  // Queues a message for the client, waiting while the queue is full or the
  // process has too many bytes in flight. Once the session has ended the
  // message is dropped with a "write:" log line instead.
  asio::awaitable<void> Answer(WSMsg msg);
  // The same without waiting: a notification that waits in line for room.
  // Too many waiting notifications end the session as a slow consumer.
  void AnswerDetached(WSMsg msg);

  // The writer: takes messages from the queue in order and writes them, a
  // bounded batch at a time, until the queue is closed and drained. The
  // queue starts it with its first message, so a connection that is never
  // sent anything holds no writer.
  static asio::awaitable<void> WorkAnswers(std::shared_ptr<WSPeer> peer);

  // Stops the queue: messages queued so far are still written.
  void CloseAnswers();
  // After CloseAnswers: waits until the writer has written what was queued;
  // after `limit` the connection is cut, which fails the write in progress.
  asio::awaitable<void> AwaitAnswersWritten(std::chrono::steady_clock::duration limit);
  // True until the session has ended.
  bool open() const { return !closed_.load(); }

  // Called by the sweep, from any thread: pings a quiet client, ends a
  // silent or stuck one (on the strand, after checking again).
  void CheckActivity(Activity::Clock::time_point now);
  // On the strand: why the session was ended from outside, as its log line;
  // empty when it was not.
  const std::string& end_reason() const { return end_reason_; }

  WebSocketConnection& conn() { return *conn_; }
  // On the strand: the session's allowance of messages (Limits::messages_per_second).
  MessageRate& message_rate() { return message_rate_; }

  friend bool operator==(const WSPeer& a, const WSPeer& b) { return a.uuid_ == b.uuid_; }

 private:
  using Answers = BoundedQueue<Outgoing, OutgoingBytes>;

  // The queue, made by the first caller from any thread; one made after
  // CloseAnswers is closed at once.
  Answers& answers();
  // Queues `out`, or drops it as a closed queue would when the peer is
  // closed and never had a queue.
  asio::awaitable<void> push(Outgoing out);
  void startWriter();
  static asio::awaitable<void> ping(std::shared_ptr<WSPeer> peer);
  // Each ends the session at most once, on the strand: a client that takes
  // no data or has too much waiting as a write failure, a silent one as a
  // read failure.
  void endAsSlowConsumer(std::string reason);
  void endStalled();
  void endSilent();
  // On the strand: the end of a write failure. Waiting senders are
  // released, the connection is cut, the session logs `reason`.
  void cutOff(const std::string& reason);

  const boost::uuids::uuid uuid_;
  std::shared_ptr<WebSocketConnection> conn_;
  const Limits& limits_;
  ByteBudget& in_flight_;
  std::atomic<Answers*> answers_{nullptr};  // owned; none until the first message
  std::atomic<bool> closed_{false};         // set by CloseAnswers
  // Set by the first request to end the session from outside, from any thread.
  std::atomic<bool> ending_{false};
  // Touched only on the strand.
  bool answers_written_ = false;  // set when the writer has drained the closed queue
  std::string end_reason_;
  std::unique_ptr<Timer> answers_written_signal_;  // made by AwaitAnswersWritten
  MessageRate message_rate_;
};

}  // namespace switchboard
