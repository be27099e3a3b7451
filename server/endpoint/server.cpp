#include "endpoint/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/log.hpp"
#include "endpoint/websocket/handshake.hpp"

namespace switchboard {

WSServer::WSServer(std::shared_ptr<RemovalQueue> removeChan, const Limits& limits)
    : removeChan_(std::move(removeChan)), limits_(limits) {}

std::unique_ptr<WSServer> NewWSServer(std::shared_ptr<RemovalQueue> removeChan,
                                      const Limits& limits) {
  return std::make_unique<WSServer>(std::move(removeChan), limits);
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
  Log("request on /ws from " + exchange.remote_address());
  const HttpRequest& request = exchange.request();
  HandshakeCheck check = CheckUpgradeRequest(request);
  std::shared_ptr<WebSocketConnection> conn;
  std::string accepted;
  if (check.status == 0) {
    accepted = SwitchingProtocols(request);
    conn = exchange.TakeOver();
    if (!conn) check = {500, "the connection cannot be taken over"};
  }
  if (check.status != 0) {
    (void)co_await exchange.Respond(HandshakeFailure(request, check.status));
    Log("upgrade:" + check.reason);
    co_return;
  }
  if (Error e = co_await conn->WriteFrames(accepted)) {
    Log("upgrade:" + e.text());
    co_await conn->Close();
    co_return;
  }
  // The session goes on as a coroutine of its own on this strand, so that
  // the HTTP layer's frames are freed and a waiting session holds little.
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, runSession(std::make_shared<WSPeer>(executor, std::move(conn), limits_)),
                 asio::detached);
}

asio::awaitable<void> WSServer::runSession(std::shared_ptr<WSPeer> peer) {
  {
    std::lock_guard lock(mutex_);
    peers_.emplace(peer->uuid(), peer);
  }
  for (;;) {
    std::string_view data;
    if (Error e = co_await peer->conn().ReadMessage(data)) {
      Log("read: " + e.text());
      break;
    }
    if (!co_await handleMessage(data, peer)) break;
  }
  peer->CloseAnswers();
  co_await removePeer(peer);
  co_await peer->AwaitAnswersWritten(limits_.drain);
  co_await peer->conn().Close();
}

asio::awaitable<bool> WSServer::handleMessage(std::string_view data,
                                              std::shared_ptr<WSPeer>& peer) {
  DecodeResult decoded = DecodeWSMsg(data);
  if (decoded.failure == DecodeFailure::wrong_type) {
    Log("invalid envelope member: " + decoded.error);
    co_return false;
  }
  if (decoded.failure == DecodeFailure::not_an_envelope) {
    Log("error unmarshalling message: " + decoded.error);
    co_return false;
  }
  auto handler = handler_.find(decoded.msg.Mtype);
  if (handler == handler_.end()) co_return co_await answerUnknown(decoded.msg.Mtype, *peer);
  if (Error e = co_await handler->second(std::move(decoded.msg), peer)) {
    Log("handler failed " + e.text());
  }
  Log("message handled");
  co_return true;
}

asio::awaitable<bool> WSServer::answerUnknown(const std::string& mtype, WSPeer& peer) {
  Log("unknown MType " + Printable(mtype));
  std::string available = "available MTypes:\n ";
  for (const auto& [type, callback] : handler_) available.append("\n").append(type);
  available.append(" ----");
  Log(available);
  co_await peer.Answer(WSMsg{"UNKNOWN", 0, json::Value("")});
  co_return false;
}

asio::awaitable<void> WSServer::removePeer(std::shared_ptr<WSPeer> peer) {
  Log("removing WSPeer " + peer->uuid_text());
  {
    std::lock_guard lock(mutex_);
    peers_.erase(peer->uuid());
  }
  co_await removeChan_->Push(std::move(peer));
}

}  // namespace switchboard
