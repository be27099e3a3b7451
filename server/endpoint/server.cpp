#include "endpoint/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/spawn.hpp"
#include "endpoint/websocket/handshake.hpp"

namespace switchboard {
namespace {

using namespace std::chrono_literals;

// The sweep looks at every session this often: a fraction of the shortest
// liveness bound, so that bounds are kept to within that fraction, and no
// more than once a second, so that a large table costs little.
Limits::Duration SweepInterval(const Limits& limits) {
  Limits::Duration shortest =
      std::min({limits.ping_after_silence, limits.max_silence, limits.write_stall});
  return std::clamp(shortest / 8, Limits::Duration(10ms), Limits::Duration(1s));
}

Metric HandshakeFailureCount(unsigned status) {
  switch (status) {
    case 400:
      return Metric::handshake_failed_400;
    case 405:
      return Metric::handshake_failed_405;
    case 500:
      return Metric::handshake_failed_500;
    case 503:
      return Metric::handshake_failed_503;
    default:
      return Metric::handshake_failed_other;
  }
}

// The signalling types each have a count of their own; everything else shares one.
Metric ReceivedCount(std::string_view mtype) {
  if (mtype == "echo") return Metric::received_echo;
  if (mtype.size() != 1) return Metric::received_other;
  switch (mtype[0]) {
    case 'J':
      return Metric::received_join;
    case 'O':
      return Metric::received_offer;
    case 'A':
      return Metric::received_answer;
    case 'C':
      return Metric::received_candidate;
    default:
      return Metric::received_other;
  }
}

}  // namespace

WSServer::WSServer(std::shared_ptr<RemovalQueue> removeChan, const Limits& limits,
                   asio::any_io_executor executor)
    : removeChan_(std::move(removeChan)),
      limits_(limits),
      executor_(executor),
      in_flight_(executor, limits.max_in_flight_bytes) {}

std::unique_ptr<WSServer> NewWSServer(std::shared_ptr<RemovalQueue> removeChan,
                                      const Limits& limits, asio::any_io_executor executor) {
  auto server = std::make_unique<WSServer>(std::move(removeChan), limits, std::move(executor));
  server->WatchSessions();
  return server;
}

void WSServer::RegisterHandler(const std::vector<Handler>& handlers) {
  for (const Handler& h : handlers) {
    Log("Registrering handler for MType:  " + h.MType);
    handler_[h.MType] = h.Callback;
  }
}

std::size_t WSServer::GetPeercount() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

asio::awaitable<void> WSServer::WebsocketHandler(HttpExchange& exchange) {
  Admission admission = admission_ ? admission_(exchange) : Admission{};
  Log("request on /ws from " + exchange.remote_address() + admission.note);
  const HttpRequest& request = exchange.request();
  if (admission.status != 0) {
    if (admission.count) CountUp(*admission.count);
    HttpResponse refusal = HandshakeFailure(request, admission.status);
    refusal.body() = admission.body;
    if (admission.close) refusal.keep_alive(false);
    refusal.prepare_payload();
    (void)co_await exchange.Respond(std::move(refusal));
    Log("upgrade: refused with " + std::to_string(admission.status) + ", " + admission.reason);
    co_return;
  }
  HandshakeCheck check = CheckUpgradeRequest(request);
  std::shared_ptr<WebSocketConnection> conn;
  std::string accepted;
  if (check.status == 0) {
    accepted = SwitchingProtocols(request);
    conn = exchange.TakeOver();
    if (!conn) check = {500, "the connection cannot be taken over"};
  }
  if (check.status != 0) {
    CountUp(HandshakeFailureCount(check.status));
    (void)co_await exchange.Respond(HandshakeFailure(request, check.status));
    Log("upgrade:" + check.reason);
    co_return;
  }
  if (Error e = co_await conn->WriteFrames(accepted)) {
    Log("upgrade:" + e.text());
    co_await conn->Close();
    co_return;
  }
  // The session goes on without the HTTP layer's coroutines, which end
  // here; it runs a coroutine of its own only while there is input to
  // handle, so a session waiting for its client holds none.
  ++sessions_;
  auto peer = std::make_shared<WSPeer>(std::move(conn), limits_, in_flight_);
  enterTable(peer);
  serveInput(std::move(peer));
}

void WSServer::serveInput(std::shared_ptr<WSPeer> peer) {
  asio::any_io_executor executor = peer->executor();
  asio::co_spawn(executor, handleInput(std::move(peer)), LogEscaped("session"));
}

// Handles the messages that have arrived, then leaves the connection
// waiting for more: the next input starts serveInput again. The table holds
// the peer until its session ends, so the wait needs no share of it; two
// plain pointers also fit inside std::function without an allocation.
asio::awaitable<void> WSServer::handleInput(std::shared_ptr<WSPeer> peer) {
  bool over_rate = false;
  for (;;) {
    ReadResult read = co_await peer->conn().ReadMessage();
    if (read.status == ReadResult::Status::waiting) {
      peer->conn().AwaitInput(
          [this, waiting = peer.get()] { serveInput(waiting->shared_from_this()); });
      co_return;
    }
    if (read.status == ReadResult::Status::ended) {
      // A session ended from outside as a write failure says so.
      Log(peer->end_reason().empty() ? "read: " + read.error.text() : peer->end_reason());
      break;
    }
    if (!peer->message_rate().Take()) {
      over_rate = true;
      CountUp(Metric::rejected_rate_limited);
      Log("rate limit: more than " + std::to_string(limits_.messages_per_second) +
          " messages a second; closing with 1008");
      break;
    }
    if (!co_await handleMessage(read.message, peer)) break;
  }
  co_await endSession(std::move(peer), over_rate);
}

// The end never waits for the removal queue: the peer is handed over at
// once, and what holds the connection open after that (flushing the queue,
// the close frame of a stop) is bounded by time.
asio::awaitable<void> WSServer::endSession(std::shared_ptr<WSPeer> peer, bool over_rate) {
  constexpr std::uint16_t kPolicyViolationCode = 1008;
  peer->CloseAnswers();
  removePeer(peer);
  co_await peer->AwaitAnswersWritten(limits_.drain);
  std::uint16_t code = closeCode(*peer);
  if (over_rate && code != kGoingAwayCode) {
    co_await peer->conn().SendClose(kPolicyViolationCode, "rate limit");
  } else if (code) {
    co_await peer->conn().SendClose(code);
  }
  co_await peer->conn().Close();
  --sessions_;
}

void WSServer::enterTable(const std::shared_ptr<WSPeer>& peer) {
  std::lock_guard lock(mutex_);
  peers_.emplace(peer->uuid(), peer);
  if (stopping_) {
    peer->conn().InterruptRead("server shutting down", Interruption::shutdown);  // on the strand
  }
}

asio::awaitable<bool> WSServer::handleMessage(std::string_view data,
                                              std::shared_ptr<WSPeer>& peer) {
  DecodeResult decoded = DecodeWSMsg(data);
  if (decoded.failure == DecodeFailure::wrong_type) {
    CountUp(Metric::ended_not_an_envelope);
    Log("invalid envelope member: " + decoded.error);
    co_return false;
  }
  if (decoded.failure == DecodeFailure::not_an_envelope) {
    CountUp(Metric::ended_not_an_envelope);
    Log("error unmarshalling message: " + decoded.error);
    co_return false;
  }
  CountUp(ReceivedCount(decoded.msg.Mtype));
  auto handler = handler_.find(decoded.msg.Mtype);
  if (handler == handler_.end()) co_return co_await answerUnknown(decoded.msg.Mtype, *peer);
  if (Error e = co_await handler->second(std::move(decoded.msg), peer)) {
    Log("handler failed " + e.text());
  }
  Log("message handled");
  co_return true;
}

asio::awaitable<bool> WSServer::answerUnknown(const std::string& mtype, WSPeer& peer) {
  CountUp(Metric::ended_unknown_type);
  Log("unknown MType " + Printable(mtype));
  std::string available = "available MTypes:\n ";
  for (const auto& [type, callback] : handler_) available.append("\n").append(type);
  available.append(" ----");
  Log(available);
  co_await peer.Answer(WSMsg{"UNKNOWN", 0, json::Value("")});
  co_return false;
}

void WSServer::removePeer(std::shared_ptr<WSPeer> peer) {
  Log("removing WSPeer " + peer->uuid_text());
  {
    std::lock_guard lock(mutex_);
    peers_.erase(peer->uuid());
  }
  removeChan_->PushDetached(std::move(peer));
}

std::uint16_t WSServer::closeCode(const WSPeer& peer) {
  std::lock_guard lock(mutex_);
  auto ended = ended_.find(peer.uuid());
  if (ended == ended_.end()) return stopping_ ? kGoingAwayCode : 0;
  const std::uint16_t code = ended->second;
  ended_.erase(ended);
  return stopping_ ? kGoingAwayCode : code;
}

void WSServer::EndSessions(std::uint16_t code) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : peers_) {
    std::shared_ptr<WSPeer> peer = entry.second;
    ended_[peer->uuid()] = code;
    asio::post(peer->executor(), [peer] {
      peer->conn().InterruptRead("session ended: the lobby is unavailable", Interruption::shutdown);
    });
  }
}

void WSServer::WatchSessions() {
  asio::co_spawn(executor_, sweepForever(), LogEscaped("session sweep"));
}

asio::awaitable<void> WSServer::sweepForever() {
  Timer timer(executor_);
  const Limits::Duration interval = SweepInterval(limits_);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait();
    sweep();
  }
}

void WSServer::sweep() {
  const Activity::Clock::time_point now = Activity::Clock::now();
  std::lock_guard lock(mutex_);
  for (const auto& [uuid, peer] : peers_) peer->CheckActivity(now);
}

asio::awaitable<void> WSServer::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& entry : peers_) {
      std::shared_ptr<WSPeer> peer = entry.second;
      asio::post(peer->executor(), [peer] {
        peer->conn().InterruptRead("server shutting down", Interruption::shutdown);
      });
    }
  }
  const auto cut_at = Activity::Clock::now() + limits_.drain;
  bool cut = false;
  Timer poll(executor_);
  while (sessions_.load() > 0 || !removeChan_->empty()) {
    if (!cut && Activity::Clock::now() >= cut_at) {
      cutHeldSessions();
      cut = true;
    }
    poll.expires_after(10ms);
    co_await poll.async_wait();
  }
}

// A session still in the table after the drain bound is held in a handler,
// waiting for room that a client which does not read will never make.
void WSServer::cutHeldSessions() {
  std::lock_guard lock(mutex_);
  for (const auto& entry : peers_) {
    std::shared_ptr<WSPeer> peer = entry.second;
    asio::post(peer->executor(), [peer] {
      peer->CloseAnswers();
      peer->conn().Abort();
    });
  }
}

}  // namespace switchboard
