#pragma once
// The endpoint: turns requests on the WebSocket route into sessions, keeps
// the table of open connections and dispatches messages by type.

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/limits.hpp"
#include "endpoint/envelope.hpp"
#include "endpoint/http_exchange.hpp"
#include "endpoint/peer.hpp"
#include "endpoint/queue.hpp"

namespace switchboard {

using HandlerCallback =
    std::function<boost::asio::awaitable<Error>(WSMsg msg, std::shared_ptr<WSPeer> peer)>;

struct Handler {
  std::string MType;
  HandlerCallback Callback;
};

// Closed peers, from the endpoint to whoever keeps state about them.
using RemovalQueue = BoundedQueue<std::shared_ptr<WSPeer>>;

class WSServer {
 public:
  WSServer(std::shared_ptr<RemovalQueue> removeChan, const Limits& limits);

  // Adds handlers in list order; a later one for the same type replaces the earlier.
  void RegisterHandler(const std::vector<Handler>& handlers);

  // Performs the handshake for a request on the WebSocket route and starts
  // the session on the connection's strand.
  boost::asio::awaitable<void> WebsocketHandler(HttpExchange& exchange);

  // The number of open sessions.
  std::size_t GetPeercount() const;

 private:
  boost::asio::awaitable<void> runSession(std::shared_ptr<WSPeer> peer);
  // Handles one message; false when the session must end.
  boost::asio::awaitable<bool> handleMessage(std::string_view data, std::shared_ptr<WSPeer>& peer);
  boost::asio::awaitable<bool> answerUnknown(const std::string& mtype, WSPeer& peer);
  boost::asio::awaitable<void> removePeer(std::shared_ptr<WSPeer> peer);

  // Read-only once sessions run.
  std::map<std::string, HandlerCallback, std::less<>> handler_;

  mutable std::mutex mutex_;
  std::unordered_map<boost::uuids::uuid, std::shared_ptr<WSPeer>, boost::hash<boost::uuids::uuid>>
      peers_;
  std::shared_ptr<RemovalQueue> removeChan_;
  const Limits& limits_;
};

std::unique_ptr<WSServer> NewWSServer(std::shared_ptr<RemovalQueue> removeChan,
                                      const Limits& limits);

}  // namespace switchboard
