#pragma once
// One WebSocket connection: its UUID, the connection and its outgoing queue.
// A connection that has been sent nothing holds no queue, no writer and no
// timer: the queue is made with the first message; the writer runs only
// while there is something to write.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "access/rate_limit.hpp"
#include "common/awaitable.hpp"
#include "common/limits.hpp"
#include "endpoint/budget.hpp"
#include "endpoint/connection.hpp"
#include "endpoint/default_room.hpp"
#include "endpoint/envelope.hpp"
#include "endpoint/queue.hpp"

namespace switchboard {

// A message on its way to a client, with its encoded size and its share of
// the process's budget of bytes in flight.
struct Outgoing {
  // A constructor, not aggregate initialisation: see Envelope.
  Outgoing(Envelope m, std::size_t b, BudgetCharge c)
      : msg(std::move(m)), bytes(b), charge(std::move(c)) {}

  Envelope msg;
  std::size_t bytes;
  BudgetCharge charge;
};

struct OutgoingBytes {
  std::size_t operator()(const Outgoing& o) const { return o.bytes; }
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // The writer runs on the connection's core. `in_flight` is the
  // process's budget for bytes queued to clients; `room` is the room the
  // session named when it connected, for life.
  Peer(std::shared_ptr<WebSocketConnection> conn, const Limits& limits, ByteBudget& in_flight,
       std::string room = std::string(kDefaultRoom));
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const boost::uuids::uuid& uuid() const { return uuid_; }
  // The canonical 36-character text form, for logs; made when asked for.
  std::string uuid_text() const;
  const std::string& room() const { return room_; }
  // The connection's core.
  asio::any_io_executor executor() const { return conn_->executor(); }

  // Queues a message for the client, waiting while the queue is full or the
  // process has too many bytes in flight. Once the session has ended the
  // message is dropped with a "write:" log line instead.
  asio::awaitable<void> Send(Envelope msg);
  // The same without waiting: a notification that waits in line for room.
  // Too many waiting notifications end the session as a slow consumer.
  void SendDetached(Envelope msg);

  // Answer's first step alone, for a caller that must take the message's
  // place in line inside a step of its own (under its lock) and wait for
  // room after it. Never waits. `done`: the message is in the queue, or the
  // session has ended and it was dropped with a "write:" line. `in_line`: it
  // waits for room behind the others; `make_handler()` has been called and
  // its handler is completed, on its associated executor, with true once the
  // message is in the queue, false once it was dropped. `over_budget`: the
  // process's budget cannot spare the message's bytes now and `charge` was
  // empty; nothing was done and `msg` is as it was: take a charge (TakeCharge)
  // and place it again with that. With `beyond_budget` the bytes are taken
  // even past the budget, for a message that cannot wait.
  enum class Placement { done, in_line, over_budget };
  template <class MakeHandler>
  Placement PlaceInLine(Envelope& msg, BudgetCharge& charge, bool beyond_budget,
                        MakeHandler make_handler);
  // The process's budget for `bytes`, waiting while it cannot spare them.
  asio::awaitable<BudgetCharge> TakeCharge(std::size_t bytes) { return in_flight_.Take(bytes); }

  // The writer: takes messages from the queue in order and writes them, a
  // bounded batch at a time, until the queue is empty, or closed and
  // drained. The queue starts it with a message that finds it stopped, so
  // a connection with nothing to write holds no writer.
  static asio::awaitable<void> WorkAnswers(std::shared_ptr<Peer> peer);

  // Stops the queue: messages queued so far are still written.
  void CloseAnswers();
  // After CloseAnswers: waits until the writer has written what was queued;
  // after `limit` the connection is cut, which fails the write in progress.
  asio::awaitable<void> AwaitAnswersWritten(std::chrono::steady_clock::duration limit);
  // True until the session has ended.
  bool open() const { return !closed_.load(); }

  // Called by the sweep, from any thread: pings a quiet client, ends a
  // silent or stuck one (on its core, after checking again).
  void CheckActivity(Activity::Clock::time_point now);
  // On its core: why the session was ended from outside, as its log line;
  // empty when it was not.
  const std::string& end_reason() const { return end_reason_; }

  WebSocketConnection& conn() { return *conn_; }
  // On its core: the session's allowance of messages (Limits::messages_per_second).
  MessageRate& message_rate() { return message_rate_; }

  friend bool operator==(const Peer& a, const Peer& b) { return a.uuid_ == b.uuid_; }

 private:
  using Answers = BoundedQueue<Outgoing, OutgoingBytes>;

  // The queue, made by the first caller from any thread; one made after
  // CloseAnswers is closed at once.
  Answers& answers();
  // Queues `out`, or drops it as a closed queue would when the peer is
  // closed and never had a queue.
  asio::awaitable<void> push(Outgoing out);
  void StartWriter();
  static void LogDroppedAnswer(Outgoing& out);
  static asio::awaitable<void> ping(std::shared_ptr<Peer> peer);
  // Each ends the session at most once, on its core: a client that takes
  // no data or has too much waiting as a write failure, a silent one as a
  // read failure.
  void EndAsSlowConsumer(std::string reason);
  void EndStalled();
  void EndSilent();
  // On its core: the end of a write failure. Waiting senders are
  // released, the connection is cut, the session logs `reason`.
  void CutOff(const std::string& reason);

  const boost::uuids::uuid uuid_;
  const std::string room_;
  std::shared_ptr<WebSocketConnection> conn_;
  const Limits& limits_;
  ByteBudget& in_flight_;
  std::atomic<Answers*> answers_{nullptr};  // owned; none until the first message
  std::atomic<bool> closed_{false};         // set by CloseAnswers
  // Set by the first request to end the session from outside, from any thread.
  std::atomic<bool> ending_{false};
  // Touched only on its core.
  bool answers_written_ = false;  // set when the writer has drained the closed queue
  std::string end_reason_;
  std::unique_ptr<Timer> answers_written_signal_;  // made by AwaitAnswersWritten
  MessageRate message_rate_;
};

template <class MakeHandler>
Peer::Placement Peer::PlaceInLine(Envelope& msg, BudgetCharge& charge, bool beyond_budget,
                                  MakeHandler make_handler) {
  const std::size_t bytes = EncodedSize(msg);
  if (open() && charge.bytes() == 0) {
    if (beyond_budget) {
      charge = in_flight_.TakeBeyond(bytes);
    } else if (std::optional<BudgetCharge> taken = in_flight_.TryTake(bytes)) {
      charge = std::move(*taken);
    } else {
      return Placement::over_budget;
    }
  }
  Outgoing out(std::move(msg), bytes, std::move(charge));
  if (!open() && !answers_.load()) {
    LogDroppedAnswer(out);
    return Placement::done;
  }
  return answers().PushInLine(std::move(out), std::move(make_handler)) == Answers::Placed::in_line
             ? Placement::in_line
             : Placement::done;
}

}  // namespace switchboard
