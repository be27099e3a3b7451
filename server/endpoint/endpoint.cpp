#include "endpoint/endpoint.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/counters.hpp"
#include "common/log.hpp"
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

// Answers a request that a check before the handshake refused, with its
// one-line body; `close`: the connection closes after the answer.
asio::awaitable<void> Refuse(HttpExchange& exchange, unsigned status, std::string body, bool close,
                             std::string reason) {
  HttpResponse refusal = HandshakeFailure(exchange.request(), status);
  refusal.body() = std::move(body);
  if (close) refusal.keep_alive(false);
  refusal.prepare_payload();
  (void)co_await exchange.Respond(std::move(refusal));
  Log("upgrade: refused with " + std::to_string(status) + ", " + reason);
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<ClosedPeerQueue> closed_peers, const Limits& limits,
                   asio::any_io_executor executor)
    : closed_peers_(std::move(closed_peers)),
      limits_(limits),
      executor_(executor),
      sessions_(executor),
      in_flight_(executor, limits.max_in_flight_bytes) {}

std::unique_ptr<Endpoint> MakeEndpoint(std::shared_ptr<ClosedPeerQueue> closed_peers,
                                       const Limits& limits, asio::any_io_executor executor) {
  auto server = std::make_unique<Endpoint>(std::move(closed_peers), limits, std::move(executor));
  server->WatchSessions();
  return server;
}

void Endpoint::RegisterHandlers(const std::vector<Handler>& handlers) {
  for (const Handler& h : handlers) {
    Log("Registrering handler for MType:  " + h.type);
    handler_[h.type] = h.callback;
  }
}

std::size_t Endpoint::OpenSessionCount() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

std::size_t Endpoint::OpenSessionCountIn(const std::string& room) const {
  std::lock_guard lock(mutex_);
  auto open = open_in_room_.find(room);
  return open == open_in_room_.end() ? 0 : open->second;
}

asio::awaitable<void> Endpoint::ServeSession(HttpExchange& exchange) {
  Admission access;
  if (access_check_) access = access_check_(exchange);
  Log("request on /ws from " + exchange.remote_address() + access.note);
  const HttpRequest& request = exchange.request();
  if (access.status != 0) {
    if (access.count) CountUp(*access.count);
    co_await Refuse(exchange, access.status, access.body, access.close, access.reason);
    co_return;
  }
  HandshakeCheck check = CheckUpgradeRequest(request);
  SessionAdmission admission;
  if (check.status == 0 && admission_) admission = admission_(request, access.identity.room);
  if (admission.status != 0) {
    CountUp(HandshakeFailureCount(admission.status));
    co_await Refuse(exchange, admission.status, admission.reason + "\n", false, admission.reason);
    co_return;
  }
  std::shared_ptr<WebSocketConnection> conn;
  std::string accepted;
  if (check.status == 0) {
    accepted = SwitchingProtocols(request);
    std::optional<asio::any_io_executor> home;
    if (placement_) home = placement_->CoreOf(admission.room);
    conn = exchange.TakeOver(home);
    if (!conn) check = {500, "the connection cannot be taken over"};
  }
  if (check.status != 0) {
    CountUp(HandshakeFailureCount(check.status));
    (void)co_await exchange.Respond(HandshakeFailure(request, check.status));
    Log("upgrade:" + check.reason);
    co_return;
  }
  // A connection that moved to its room's core opens its session there; the
  // HTTP layer's coroutine, here, no longer touches it.
  if (conn->executor() != co_await asio::this_coro::executor) {
    OpenSessionElsewhere(std::move(conn), std::move(accepted), std::move(admission.room));
    co_return;
  }
  const bool answered = co_await AnswerUpgrade(*conn, accepted);
  if (answered) StartSession(std::move(conn), std::move(admission.room));
}

void Endpoint::OpenSessionElsewhere(std::shared_ptr<WebSocketConnection> conn, std::string accepted,
                                    std::string room) {
  asio::any_io_executor home = conn->executor();
  asio::co_spawn(home, OpenSession(std::move(conn), std::move(accepted), std::move(room)),
                 LogEscaped("session"));
}

asio::awaitable<void> Endpoint::OpenSession(std::shared_ptr<WebSocketConnection> conn,
                                            std::string accepted, std::string room) {
  const bool answered = co_await AnswerUpgrade(*conn, accepted);
  if (answered) StartSession(std::move(conn), std::move(room));
}

asio::awaitable<bool> Endpoint::AnswerUpgrade(WebSocketConnection& conn,
                                              const std::string& accepted) {
  Error e = co_await conn.WriteFrames(accepted);
  if (!e) co_return true;
  Log("upgrade:" + e.text());
  co_await conn.Close();
  co_return false;
}

// The session goes on without the HTTP layer's coroutines, which end here;
// it runs a coroutine of its own only while there is input to handle, so a
// session waiting for its client holds none.
void Endpoint::StartSession(std::shared_ptr<WebSocketConnection> conn, std::string room) {
  sessions_.Enter();
  auto peer = std::make_shared<Peer>(std::move(conn), limits_, in_flight_, std::move(room));
  if (placement_) placement_->CountSession(peer->executor(), 1);
  EnterTable(peer);
  ServeInput(std::move(peer));
}

void Endpoint::ServeInput(std::shared_ptr<Peer> peer) {
  asio::any_io_executor executor = peer->executor();
  asio::co_spawn(executor, HandleInput(std::move(peer)), LogEscaped("session"));
}

// Handles the messages that have arrived, then leaves the connection
// waiting for more: the next input starts serveInput again. The table holds
// the peer until its session ends, so the wait needs no share of it; two
// plain pointers also fit inside std::function without an allocation.
asio::awaitable<void> Endpoint::HandleInput(std::shared_ptr<Peer> peer) {
  bool over_rate = false;
  for (;;) {
    ReadResult read = co_await peer->conn().ReadMessage();
    if (read.status == ReadResult::Status::waiting) {
      peer->conn().AwaitInput(
          [this, waiting = peer.get()] { ServeInput(waiting->shared_from_this()); });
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
      CountUp(Metric::ended_rate_limited);
      Log("rate limit: more than " + std::to_string(limits_.messages_per_second) +
          " messages a second; closing with 1008");
      break;
    }
    if (!co_await HandleMessage(read.message, peer)) break;
  }
  co_await EndSession(std::move(peer), over_rate);
}

// The end never waits for the removal queue: the peer is handed over at
// once, and what holds the connection open after that (flushing the queue,
// the close frame of a stop) is bounded by time.
asio::awaitable<void> Endpoint::EndSession(std::shared_ptr<Peer> peer, bool over_rate) {
  constexpr std::uint16_t kPolicyViolationCode = 1008;
  peer->CloseAnswers();
  RemovePeer(peer);
  if (placement_) placement_->CountSession(peer->executor(), -1);
  co_await peer->AwaitAnswersWritten(limits_.drain);
  std::uint16_t code = CloseCode(*peer);
  if (over_rate && code != kGoingAwayCode) {
    co_await peer->conn().SendClose(kPolicyViolationCode, "rate limit");
    co_await AwaitCloseReply(peer);
  } else if (code) {
    // A session ended by the server while its client was still sending.
    co_await peer->conn().SendClose(code);
    co_await peer->conn().DiscardInput();
  }
  co_await peer->conn().Close();
  sessions_.Leave();
}

// A client still sending when the server closes would have its connection
// reset by the close of a socket with unread input, and lose the close
// frame: so its input is read and dropped until it answers.
asio::awaitable<void> Endpoint::AwaitCloseReply(std::shared_ptr<Peer> peer) {
  const auto give_up = Timer::clock_type::now() + limits_.close_reply;
  auto input = std::make_shared<Timer>(peer->executor());
  for (;;) {
    ReadResult read = co_await peer->conn().ReadMessage();
    if (read.status == ReadResult::Status::ended) co_return;
    if (read.status == ReadResult::Status::message) continue;
    if (Timer::clock_type::now() >= give_up) co_return;
    input->expires_at(give_up);
    // The wait holds the peer, and so the connection, until it completes:
    // at the latest when the connection is closed.
    peer->conn().AwaitInput([input, peer] { input->cancel(); });
    co_await input->async_wait();
  }
}

void Endpoint::EnterTable(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mutex_);
  peers_.emplace(peer->uuid(), peer);
  ++open_in_room_[peer->room()];
  if (stopping_) {
    peer->conn().InterruptRead("server shutting down", Interruption::shutdown);  // on its core
  }
}

asio::awaitable<bool> Endpoint::HandleMessage(std::string_view data, std::shared_ptr<Peer>& peer) {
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
  CountUp(ReceivedCount(decoded.msg.type));
  auto handler = handler_.find(decoded.msg.type);
  if (handler == handler_.end()) co_return co_await AnswerUnknown(decoded.msg.type, *peer);
  if (Error e = co_await handler->second(std::move(decoded.msg), peer)) {
    Log("handler failed " + e.text());
  }
  Log("message handled");
  co_return true;
}

asio::awaitable<bool> Endpoint::AnswerUnknown(const std::string& mtype, Peer& peer) {
  CountUp(Metric::ended_unknown_type);
  Log("unknown MType " + Printable(mtype));
  std::string available = "available MTypes:\n ";
  for (const auto& [type, callback] : handler_) available.append("\n").append(type);
  available.append(" ----");
  Log(available);
  co_await peer.Send(Envelope{"UNKNOWN", 0, json::Value("")});
  co_return false;
}

void Endpoint::RemovePeer(std::shared_ptr<Peer> peer) {
  Log("removing WSPeer " + peer->uuid_text());
  {
    std::lock_guard lock(mutex_);
    peers_.erase(peer->uuid());
    if (auto open = open_in_room_.find(peer->room());
        open != open_in_room_.end() && --open->second == 0)
      open_in_room_.erase(open);
  }
  closed_peers_->PushDetached(std::move(peer));
}

std::uint16_t Endpoint::CloseCode(const Peer& peer) {
  std::lock_guard lock(mutex_);
  auto ended = ended_.find(peer.uuid());
  if (ended == ended_.end()) return stopping_ ? kGoingAwayCode : 0;
  const std::uint16_t code = ended->second;
  ended_.erase(ended);
  return stopping_ ? kGoingAwayCode : code;
}

void Endpoint::EndSessions(std::uint16_t code,
                           const std::function<bool(const std::string& room)>& in_rooms) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : peers_) {
    std::shared_ptr<Peer> peer = entry.second;
    if (in_rooms && !in_rooms(peer->room())) continue;
    ended_[peer->uuid()] = code;
    asio::post(peer->executor(), [peer] {
      peer->conn().InterruptRead("session ended: the lobby is unavailable", Interruption::shutdown);
    });
  }
}

void Endpoint::WatchSessions() {
  asio::co_spawn(executor_, SweepForever(), LogEscaped("session sweep"));
}

asio::awaitable<void> Endpoint::SweepForever() {
  Timer timer(executor_);
  const Limits::Duration interval = SweepInterval(limits_);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait();
    Sweep();
  }
}

void Endpoint::Sweep() {
  const Activity::Clock::time_point now = Activity::Clock::now();
  std::lock_guard lock(mutex_);
  for (const auto& [uuid, peer] : peers_) peer->CheckActivity(now);
}

asio::awaitable<void> Endpoint::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& entry : peers_) {
      std::shared_ptr<Peer> peer = entry.second;
      asio::post(peer->executor(), [peer] {
        peer->conn().InterruptRead("server shutting down", Interruption::shutdown);
      });
    }
  }
  // Sessions flush what is queued and close within the drain bound; those
  // still open then are held in a handler, and are cut.
  if (!co_await sessions_.AllEnded(std::chrono::steady_clock::now() + limits_.drain)) {
    CutHeldSessions();
    (void)co_await sessions_.AllEnded(std::chrono::steady_clock::time_point::max());
  }
}

// A session still in the table after the drain bound is held in a handler,
// waiting for room that a client which does not read will never make.
void Endpoint::CutHeldSessions() {
  std::lock_guard lock(mutex_);
  for (const auto& entry : peers_) {
    std::shared_ptr<Peer> peer = entry.second;
    asio::post(peer->executor(), [peer] {
      peer->CloseAnswers();
      peer->conn().Abort();
    });
  }
}

}  // namespace switchboard
