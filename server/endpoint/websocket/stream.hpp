#pragma once
// WebSocketConnection over a byte stream: a plain TCP socket or TLS over one.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/awaitable.hpp"
#include "common/counters.hpp"
#include "common/exact_allocation.hpp"
#include "common/io_errors.hpp"
#include "common/limits.hpp"
#include "common/log.hpp"
#include "endpoint/connection.hpp"
#include "endpoint/websocket/frames.hpp"
#include "tls/tls_stream.hpp"

namespace switchboard {

namespace asio = boost::asio;

inline TcpSocket& LowestLayer(PlainStream& stream) { return stream; }
inline TcpSocket& LowestLayer(TlsStream& stream) { return stream.next_layer(); }

// Cuts the connection at once.
template <class Stream>
void AbortStream(Stream& stream) {
  boost::system::error_code ignored;
  LowestLayer(stream).close(ignored);
}

// Calls `on_expiry` if `limit` passes while the guard lives. A wait that
// expired in the same pass as the guarded operation finished is already
// queued when the guard goes, and cancelling it no longer helps: its handler
// finds the guard gone and does nothing, as what it would act on may have
// been freed by then.
class CutOff {
 public:
  template <class OnExpiry>
  CutOff(const asio::any_io_executor& executor, Limits::Duration limit, OnExpiry on_expiry)
      : timer_(executor, limit), live_(std::make_shared<bool>(true)) {
    timer_.async_wait(
        [live = live_, on_expiry = std::move(on_expiry)](boost::system::error_code ec) {
          if (!ec && *live) on_expiry();
        });
  }
  ~CutOff() { *live_ = false; }  // then the timer's destructor cancels a wait still pending
  CutOff(const CutOff&) = delete;
  CutOff& operator=(const CutOff&) = delete;

 private:
  Timer timer_;
  std::shared_ptr<bool> live_;
};

// Ends the connection; over TLS the closing alert goes first, without
// waiting long for the client's answer.
template <class Stream>
asio::awaitable<void> CloseStream(Stream& stream, Limits::Duration alert_limit) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    CutOff limit(stream.get_executor(), alert_limit, [&stream] { AbortStream(stream); });
    co_await stream.async_shutdown();
  }
  AbortStream(stream);
}

template <class Stream>
class WebSocketStream final : public WebSocketConnection {
 public:
  WebSocketStream(std::unique_ptr<Stream> stream, std::string_view already_read,
                  const Limits& limits)
      : stream_(std::move(stream)), limits_(limits), reader_(limits.max_message_bytes) {
    if (!already_read.empty()) reader_.feed(already_read);
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      boost::system::error_code ignored;
      stream_->non_blocking(true, ignored);  // reads are tried at once, then waited for
    }
  }

  // A read that ends the session is counted as the end it is. A session
  // whose client keeps the socket full would never wait for input, so its
  // reads take turns with the core's other work: after a turn's worth of
  // messages or bytes the read lets everything else that is ready run first.
  asio::awaitable<ReadResult> ReadMessage() override {
    if (turn_messages_ == kTurnMessages) co_await NextTurn();
    ++turn_messages_;
    for (;;) {
      if (interrupted_) co_return Ended(Error::Make(interruption_));
      ws::FrameEvent event = reader_.next();
      switch (event.kind) {
        case ws::FrameEvent::Kind::message:
          co_return ReadResult{ReadResult::Status::message, event.data, {}};
        case ws::FrameEvent::Kind::ping:
          if (Error e = co_await WritePong(event.data)) co_return Ended(std::move(e));
          continue;
        case ws::FrameEvent::Kind::pong:
          continue;
        case ws::FrameEvent::Kind::close:
          end_ = Metric::ended_client_close;
          co_return Ended(co_await EchoClose(event));
        case ws::FrameEvent::Kind::protocol_error:
          end_ = Metric::ended_protocol_error;
          co_return Ended(co_await FailWith(ws::kProtocolErrorCode, std::string(event.data)));
        case ws::FrameEvent::Kind::too_big:
          end_ = Metric::ended_protocol_error;
          co_return Ended(co_await FailWith(ws::kTooBigCode, "message too big"));
        case ws::FrameEvent::Kind::need_more: {
          if (turn_bytes_ >= kTurnBytes) {
            co_await NextTurn();
            if (interrupted_) co_return Ended(Error::Make(interruption_));
          }
          bool taken = false;
          if (Error e = TakeInput(taken)) co_return Ended(std::move(e));
          if (!taken) co_return ReadResult{};  // waiting
          continue;
        }
      }
    }
  }

  // The socket is waited on for readability, with no buffer of its own;
  // TLS records already received were decrypted by the read before, so a
  // wait only ever waits for bytes the kernel has not yet got.
  void AwaitInput(std::function<void()> on_input) override {
    if (interrupted_ || input_error_) {
      asio::post(stream_->get_executor(), std::move(on_input));
      return;
    }
    activity_.WaitingForInput();
    NewTurn();
    stream_->async_wait(
        asio::socket_base::wait_read,
        ExactlyAllocated([this, on_input = std::move(on_input)](boost::system::error_code ec) {
          input_error_ = ec;
          on_input();
        }));
  }

  // The wait for input is on the socket, so the socket's operations are cancelled,
  // at once if no write is in progress, else as soon as it is done.
  void InterruptRead(std::string reason, Interruption why) override {
    if (interrupted_) return;
    interrupted_ = true;
    interruption_ = std::move(reason);
    if (!end_) end_ = InterruptedEnd(why);
    if (!writing_) CancelRead();
  }

  // After one failed write the connection is known to be gone: later writes
  // fail at once instead of waiting on a socket that will never be writable.
  asio::awaitable<Error> WriteFrames(std::string_view frames) override {
    std::vector<std::string_view> one(1, frames);
    co_return co_await WriteFrames(one);
  }

  asio::awaitable<Error> WriteFrames(const std::vector<std::string_view>& pieces) override {
    co_await LockGate();
    Error result = Error::Make("connection closed");
    if (!broken_) {
      result = Error{};
      for (std::size_t i = 0; i < pieces.size() && !result; ++i)
        result = co_await WriteAll(pieces[i]);
    }
    UnlockGate();
    co_return result;
  }

  asio::awaitable<Error> Ping() override {
    std::string frame;
    ws::AppendFrameHeader(frame, ws::Opcode::ping, 0);
    co_return co_await WriteFrames(frame);
  }

  // The close frame is the session's last word: a client that does not read
  // gets a few seconds for it, then the connection is cut, so that it cannot
  // hold the session, and everyone relaying to it, open.
  // A close frame with a reason is the server's own last word: when the
  // client's close frame answers it, no echo follows.
  asio::awaitable<void> SendClose(std::uint16_t code, std::string reason = {}) override {
    if (closed_with_reason_) co_return;
    closed_with_reason_ = !reason.empty();
    std::string frame;
    ws::AppendCloseFrame(frame, code, reason);
    CutOff limit(stream_->get_executor(), limits_.close_reply, [this] { Abort(); });
    (void)co_await WriteFrames(frame);
  }

  asio::awaitable<void> DiscardInput() override { co_await DiscardUntilQuiet(); }

  asio::awaitable<void> Close() override {
    co_await CloseStream(*stream_, limits_.tls_close_alert);
    held_.reset();
  }

  // Keeps `held` (the connection's per-address slot) until the connection closes.
  void HoldUntilClosed(std::shared_ptr<void> held) { held_ = std::move(held); }

  void Abort() override {
    broken_ = true;
    AbortStream(*stream_);
  }

  Activity& activity() override { return activity_; }
  asio::any_io_executor executor() override { return stream_->get_executor(); }

 private:
  static constexpr std::size_t kReadSize = 16 << 10;
  // A turn: messages read, or bytes taken from the socket, before a read
  // yields. Small, so that a flooding client holds its core for tens of
  // microseconds at a time (unless a single message takes longer to handle);
  // large enough that one post per turn costs little beside the turn's work.
  static constexpr std::size_t kTurnMessages = 16;
  static constexpr std::size_t kTurnBytes = 64 << 10;

  void NewTurn() {
    turn_messages_ = 0;
    turn_bytes_ = 0;
  }
  // Goes to the back of the core's queue of ready work.
  asio::awaitable<void> NextTurn() {
    NewTurn();
    co_await asio::post(stream_->get_executor(), asio::use_awaitable);
  }

  // Moves what the client has sent into the reader, without waiting;
  // `taken` says whether there was any. The reader's buffer is freed once
  // nothing is left in it.
  Error TakeInput(bool& taken) {
    if (input_error_) return ReadError(input_error_);
    boost::system::error_code ec;
    std::size_t n = stream_->read_some(asio::buffer(reader_.prepare(kReadSize), kReadSize), ec);
    reader_.commit(ec ? 0 : n);
    if (!ec) {
      Received(n);
      taken = true;
    } else if (ec == asio::error::would_block) {
      reader_.release_if_idle();
    } else {
      return ReadError(ec);
    }
    return Error{};
  }

  void Received(std::size_t n) {
    turn_bytes_ += n;
    CountUp(Metric::bytes_received, static_cast<std::int64_t>(n));
    activity_.InputArrived();
  }

  // Called with no write in progress, so that only the read is cancelled. A
  // per-operation cancellation slot would do the same at the cost of memory
  // held by every idle connection.
  void CancelRead() {
    boost::system::error_code ignored;
    LowestLayer(*stream_).cancel(ignored);
  }

  static Metric InterruptedEnd(Interruption why) {
    switch (why) {
      case Interruption::shutdown:
        return Metric::ended_shutdown;
      case Interruption::silence:
        return Metric::ended_liveness;
      case Interruption::slow_consumer:
        return Metric::ended_slow_consumer;
    }
    return Metric::ended_read_failure;
  }

  // The cause set first (a close, a protocol error, an interruption) is the
  // session's end; without one it is a failed read.
  ReadResult Ended(Error e) const {
    CountUp(end_.value_or(Metric::ended_read_failure));
    return ReadResult{ReadResult::Status::ended, {}, std::move(e)};
  }

  Error ReadError(const boost::system::error_code& ec) const {
    if (interrupted_) return Error::Make(interruption_);
    if (IsStreamEnd(ec)) {
      return Error::Make("connection closed by the client without a close frame");
    }
    return Error::Make(ec.message());
  }

  // Writes all of `bytes`, a piece at a time, so that the stall clock sees
  // every byte the socket accepts. Log lines of the step that made the bytes
  // go out first.
  asio::awaitable<Error> WriteAll(std::string_view bytes) {
    OutputBarrier();
    while (!bytes.empty()) {
      activity_.WriteWaiting();
      auto [ec, n] = co_await stream_->async_write_some(asio::buffer(bytes));
      if (ec) {
        activity_.WriteDone();
        broken_ = true;
        co_return Error::Make(ec.message());
      }
      CountUp(Metric::bytes_sent, static_cast<std::int64_t>(n));
      bytes.remove_prefix(n);
    }
    activity_.WriteDone();
    co_return Error{};
  }

  asio::awaitable<Error> EchoClose(const ws::FrameEvent& event) {
    co_await SendClose(event.close_code);
    std::string reason =
        "client closed the connection with code " + std::to_string(event.close_code);
    if (event.close_code == ws::kNoStatusCode)
      reason = "client closed the connection without a code";
    if (!event.data.empty()) reason.append(": ").append(Printable(event.data));
    co_return Error::Make(std::move(reason));
  }

  asio::awaitable<Error> FailWith(std::uint16_t code, std::string reason) {
    co_await SendClose(code);
    co_await DiscardUntilQuiet();
    // Not a conditional expression in the co_return: GCC 12 mishandles the
    // temporaries of one in a coroutine.
    if (code == ws::kProtocolErrorCode) reason.insert(0, "protocol error: ");
    co_return Error::Make(std::move(reason));
  }

  // A client still sending (the rest of a message too big, say) when the
  // server fails its session would have the connection reset by the close of
  // a socket with unread input, and its close frame lost with it: so what it
  // sends is read and dropped until it has been quiet for a moment (it has
  // answered the close frame and stopped), it closes, or close_reply passes.
  asio::awaitable<void> DiscardUntilQuiet() {
    static constexpr std::chrono::milliseconds kQuiet{100};
    const auto give_up = std::chrono::steady_clock::now() + limits_.close_reply;
    std::string scratch(kReadSize, '\0');
    auto quiet = std::make_shared<Timer>(stream_->get_executor());
    while (!broken_ && std::chrono::steady_clock::now() < give_up) {
      boost::system::error_code ec;
      const std::size_t n = stream_->read_some(asio::buffer(scratch), ec);
      if (!ec) {
        CountUp(Metric::bytes_received, static_cast<std::int64_t>(n));
        continue;
      }
      if (ec != asio::error::would_block) break;
      quiet->expires_at(std::min(give_up, std::chrono::steady_clock::now() + kQuiet));
      // Shared with the wait, which may complete after this frame is gone.
      auto input = std::make_shared<bool>(false);
      stream_->async_wait(asio::socket_base::wait_read,
                          [quiet, input](boost::system::error_code waited) {
                            if (!waited) *input = true;
                            quiet->cancel();
                          });
      (void)co_await quiet->async_wait();
      if (!*input) {
        CancelRead();  // the wait for input ends before the stream is closed
        break;
      }
    }
  }

  asio::awaitable<Error> WritePong(std::string_view payload) {
    std::string frame;
    ws::AppendFrameHeader(frame, ws::Opcode::pong, payload.size());
    frame.append(payload);
    co_return co_await WriteFrames(frame);
  }

  // The session (control replies) and the writer (messages) share the
  // stream; both run on its core, so a flag and a timer make the lock.
  // The timer is made when a second writer first has to wait: most
  // connections never need it.
  asio::awaitable<void> LockGate() {
    while (writing_) {
      if (!gate_) {
        gate_ = std::make_unique<Timer>(stream_->get_executor(),
                                        std::chrono::steady_clock::time_point::max());
      }
      co_await gate_->async_wait();
    }
    writing_ = true;
  }
  void UnlockGate() {
    writing_ = false;
    if (gate_) gate_->cancel();
    if (interrupted_) CancelRead();
  }

  std::unique_ptr<Stream> stream_;
  const Limits& limits_;
  ws::FrameReader reader_;
  std::unique_ptr<Timer> gate_;
  bool writing_ = false;
  bool broken_ = false;
  bool interrupted_ = false;
  std::size_t turn_messages_ = 0;          // reads in this turn
  std::size_t turn_bytes_ = 0;             // bytes taken from the socket in this turn
  std::optional<Metric> end_;              // what the session's end counts as, once known
  std::string interruption_;               // the reason reads fail with once interrupted
  boost::system::error_code input_error_;  // how the wait for input failed
  Activity activity_;
  std::shared_ptr<void> held_;
  bool closed_with_reason_ = false;
};

}  // namespace switchboard
