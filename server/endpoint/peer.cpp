#include "endpoint/peer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <string_view>
#include <vector>

#include "common/counters.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "endpoint/websocket/frames.hpp"

namespace switchboard {
namespace {

using Clock = Activity::Clock;

// Version-4 UUIDs from the operating system's cryptographic source.
boost::uuids::uuid NewUuid() {
  thread_local boost::uuids::random_generator generator;
  return generator();
}

void LogDropped(Outgoing&) {
  CountUp(Metric::dropped_connection_closed);
  Log("write: connection closed");
}

std::string Millis(Limits::Duration d) { return std::to_string(d.count()) + " ms"; }

// Payloads at least this large are written from the message itself, not copied.
constexpr std::size_t kSendInPlace = 16 << 10;

// One binary frame per message. Frame headers, envelope heads and small
// payloads are copied into `frames`; a large payload stays where it lies and
// is written as a piece of its own, so a large reply is never held twice.
// `pieces` refers to `frames` and to the batch's messages.
void EncodeFrames(const std::vector<Outgoing>& batch, std::string& frames,
                  std::vector<std::string_view>& pieces) {
  frames.clear();
  pieces.clear();
  struct Run {
    std::size_t frames_end;     // `frames` up to here goes before...
    std::string_view in_place;  // ...this payload
  };
  std::vector<Run> runs;
  for (const Outgoing& out : batch) {
    ws::AppendFrameHeader(frames, ws::Opcode::binary, out.bytes);  // EncodedSize, taken when queued
    AppendWSMsgHead(out.msg, frames);
    std::string_view payload = out.msg.payload.json();
    if (payload.size() >= kSendInPlace) {
      runs.push_back({frames.size(), payload});
    } else {
      frames.append(payload);
    }
    frames.push_back('}');
  }
  std::size_t from = 0;
  for (const Run& run : runs) {
    pieces.emplace_back(frames.data() + from, run.frames_end - from);
    pieces.push_back(run.in_place);
    from = run.frames_end;
  }
  pieces.emplace_back(frames.data() + from, frames.size() - from);
}

// Buffers given back to the spares keep no large allocation.
template <class Buffer>
void ReleaseIfLarge(Buffer& buffer, std::size_t keep) {
  if (buffer.capacity() > keep) Buffer().swap(buffer);
}

// What a writer fills for each batch. A writer lives only while its queue
// has messages, so its buffers outlive it: each core keeps a few sets for
// the writers that start next instead of every writer growing its own.
struct WriteBuffers {
  std::vector<Outgoing> batch;
  std::string frames;
  std::vector<std::string_view> pieces;
};

class SpareWriteBuffers {
 public:
  static std::unique_ptr<WriteBuffers> Take() {
    std::vector<std::unique_ptr<WriteBuffers>>& spares = Spares();
    if (spares.empty()) return std::make_unique<WriteBuffers>();
    std::unique_ptr<WriteBuffers> taken = std::move(spares.back());
    spares.pop_back();
    return taken;
  }

  static void Give(std::unique_ptr<WriteBuffers> buffers) {
    std::vector<std::unique_ptr<WriteBuffers>>& spares = Spares();
    if (spares.size() >= kKept) return;
    buffers->batch.clear();
    ReleaseIfLarge(buffers->batch, 4);
    ReleaseIfLarge(buffers->pieces, 16);
    ReleaseIfLarge(buffers->frames, 4 << 10);
    spares.push_back(std::move(buffers));
  }

 private:
  // Enough for the writers of one core that finish close together; more
  // are freed.
  static constexpr std::size_t kKept = 16;
  static std::vector<std::unique_ptr<WriteBuffers>>& Spares() {
    thread_local std::vector<std::unique_ptr<WriteBuffers>> spares;
    return spares;
  }
};

// A writer's buffers, given back to its core's spares when it ends.
class BorrowedWriteBuffers {
 public:
  BorrowedWriteBuffers() : buffers_(SpareWriteBuffers::Take()) {}
  ~BorrowedWriteBuffers() { SpareWriteBuffers::Give(std::move(buffers_)); }
  BorrowedWriteBuffers(const BorrowedWriteBuffers&) = delete;
  BorrowedWriteBuffers& operator=(const BorrowedWriteBuffers&) = delete;
  WriteBuffers* operator->() const { return buffers_.get(); }

 private:
  std::unique_ptr<WriteBuffers> buffers_;
};

// The writer's progress line, "sending on:  " and the peer's UUID, made
// without the heap: a writer starts with every burst of messages.
class SendingLine {
 public:
  explicit SendingLine(const boost::uuids::uuid& uuid) {
    std::copy(kHead.begin(), kHead.end(), text_.begin());
    boost::uuids::to_chars(uuid, text_.data() + kHead.size());
  }
  std::string_view text() const { return {text_.data(), text_.size()}; }

 private:
  static constexpr std::string_view kHead = "sending on:  ";
  std::array<char, kHead.size() + 36> text_;
};

}  // namespace

Peer::Peer(std::shared_ptr<WebSocketConnection> conn, const Limits& limits, ByteBudget& in_flight,
           std::string room)
    : uuid_(NewUuid()),
      room_(std::move(room)),
      conn_(std::move(conn)),
      limits_(limits),
      in_flight_(in_flight),
      message_rate_(limits.messages_per_second) {}

Peer::~Peer() { delete answers_.load(); }

std::string Peer::uuid_text() const { return boost::uuids::to_string(uuid_); }

Peer::Answers& Peer::answers() {
  if (Answers* made = answers_.load()) return *made;
  auto fresh = std::make_unique<Answers>(executor(), limits_.outgoing_queue_messages, LogDropped,
                                         limits_.outgoing_queue_bytes);
  fresh->SetOnReady([this] { StartWriter(); });
  fresh->CountDetachedWaitingOn(Metric::notifications_waiting);
  Answers* made = nullptr;
  if (!answers_.compare_exchange_strong(made, fresh.get())) return *made;  // another was first
  made = fresh.release();
  // CloseAnswers sets closed_ before it looks for a queue, and this looks at
  // closed_ after making one: one of the two closes it.
  if (closed_.load()) made->Close();
  return *made;
}

void Peer::CloseAnswers() {
  closed_.store(true);
  if (Answers* made = answers_.load()) made->Close();
}

asio::awaitable<void> Peer::push(Outgoing out) {
  if (!open() && !answers_.load()) {
    LogDropped(out);
    co_return;
  }
  co_await answers().Push(std::move(out));
}

void Peer::LogDroppedAnswer(Outgoing& out) { LogDropped(out); }

// The queue calls this inside the push that found the writer stopped, and
// a push may come from the connection's own core under the caller's lock
// (the lobby's, while it routes a relay). The writer is started from the
// core's queue of ready work, never inline: its encoding, log barrier and
// socket write then never run under that lock, and the messages pushed in
// the same turn go out in one batch.
void Peer::StartWriter() {
  asio::post(executor(), [peer = shared_from_this()] {
    asio::co_spawn(peer->executor(), WorkAnswers(peer), LogEscaped("writer"));
  });
}

asio::awaitable<void> Peer::Send(Envelope msg) {
  std::size_t bytes = EncodedSize(msg);
  BudgetCharge charge;
  if (open()) charge = co_await in_flight_.Take(bytes);  // a closed queue drops it at once
  co_await push(Outgoing(std::move(msg), bytes, std::move(charge)));
}

void Peer::SendDetached(Envelope msg) {
  std::size_t bytes = EncodedSize(msg);
  BudgetCharge charge;
  if (open()) {
    std::optional<BudgetCharge> taken = in_flight_.TryTake(bytes);
    if (!taken) {
      CountUp(Metric::dropped_in_flight_limit);
      Log("write: too many bytes in flight, notification dropped");
      return;
    }
    charge = std::move(*taken);
  }
  Outgoing out(std::move(msg), bytes, std::move(charge));
  if (!open() && !answers_.load()) return LogDropped(out);
  std::size_t waiting = answers().PushDetached(std::move(out));
  if (waiting > limits_.max_pending_notifications) {
    EndAsSlowConsumer("more than " + std::to_string(limits_.max_pending_notifications) +
                      " notifications waiting for the client");
  }
}

// The writer runs while there is something to write: once the queue is
// empty it ends, and the queue starts it again with its next message, so an
// idle session keeps no coroutine and no buffer for its writes.
asio::awaitable<void> Peer::WorkAnswers(std::shared_ptr<Peer> peer) {
  Answers& answers = *peer->answers_.load();  // the queue started its writer
  const Limits& limits = peer->limits_;
  const SendingLine sending_line(peer->uuid_);
  BorrowedWriteBuffers buffers;
  std::vector<Outgoing>& batch = buffers->batch;
  for (;;) {
    batch.clear();  // gives the batch's bytes back to the budget
    std::optional<std::size_t> taken =
        answers.TakeSomeOrStop(batch, limits.write_batch_messages, limits.write_batch_bytes);
    if (!taken) co_return;  // nothing to write: the next message starts a writer
    if (*taken == 0) {
      peer->answers_written_ = true;  // closed and drained
      if (peer->answers_written_signal_) peer->answers_written_signal_->cancel();
      co_return;
    }
    Progress(sending_line.text(), batch.size());
    EncodeFrames(batch, buffers->frames, buffers->pieces);
    if (Error e = co_await peer->conn_->WriteFrames(buffers->pieces)) {
      CountUp(Metric::dropped_connection_closed, static_cast<std::int64_t>(batch.size()));
      for (std::size_t i = 0; i < batch.size(); ++i) Log("write: " + e.text());
    }
  }
}

asio::awaitable<void> Peer::AwaitAnswersWritten(std::chrono::steady_clock::duration limit) {
  if (!answers_.load() || answers_written_) co_return;  // no queue: nothing was ever queued
  answers_written_signal_ = std::make_unique<Timer>(executor(), limit);
  co_await answers_written_signal_->async_wait();
  if (answers_written_) co_return;
  conn_->Abort();
  answers_written_signal_->expires_at(std::chrono::steady_clock::time_point::max());
  while (!answers_written_) {
    co_await answers_written_signal_->async_wait();
  }
}

void Peer::CheckActivity(Clock::time_point now) {
  if (ending_.load()) return;
  Activity& activity = conn_->activity();
  if (activity.WriteStall(now) >= limits_.write_stall) return EndStalled();
  Clock::duration silence = activity.Silence(now);
  if (silence >= limits_.max_silence) return EndSilent();
  if (silence >= limits_.ping_after_silence && activity.TakePing()) {
    asio::co_spawn(executor(), ping(shared_from_this()), LogEscaped("ping"));
  }
}

asio::awaitable<void> Peer::ping(std::shared_ptr<Peer> peer) {
  (void)co_await peer->conn_->Ping();  // a broken connection fails the session's read anyway
}

void Peer::EndStalled() {
  if (ending_.exchange(true)) return;
  asio::post(executor(), [peer = shared_from_this()] {
    if (peer->conn_->activity().WriteStall(Clock::now()) < peer->limits_.write_stall) {
      peer->ending_ = false;  // the socket took bytes meanwhile
      return;
    }
    CountUp(Metric::expired_write_stall);
    peer->CutOff("the client has taken no data for " + Millis(peer->limits_.write_stall));
  });
}

void Peer::EndSilent() {
  if (ending_.exchange(true)) return;
  asio::post(executor(), [peer = shared_from_this()] {
    if (peer->conn_->activity().Silence(Clock::now()) < peer->limits_.max_silence) {
      peer->ending_ = false;  // the client spoke meanwhile
      return;
    }
    CountUp(Metric::expired_silence);
    peer->conn_->InterruptRead(
        "nothing received from the client for " + Millis(peer->limits_.max_silence),
        Interruption::silence);
  });
}

void Peer::EndAsSlowConsumer(std::string reason) {
  if (ending_.exchange(true)) return;
  asio::post(executor(),
             [peer = shared_from_this(), reason = std::move(reason)] { peer->CutOff(reason); });
}

void Peer::CutOff(const std::string& reason) {
  if (!end_reason_.empty()) return;
  end_reason_ = "write: " + reason;
  CloseAnswers();  // releases everyone waiting for room
  // What the client sent before is not handled now.
  conn_->InterruptRead(reason, Interruption::slow_consumer);
  conn_->Abort();  // fails the stuck write
}

}  // namespace switchboard
