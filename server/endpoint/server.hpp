#pragma once
// The endpoint: turns requests on the WebSocket route into sessions, keeps
// the table of open connections and dispatches messages by type.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "access/admission.hpp"
#include "common/error.hpp"
#include "common/limits.hpp"
#include "endpoint/budget.hpp"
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

// Decides whether a request on the WebSocket route may become a session.
using AdmissionCheck = std::function<Admission(HttpExchange& exchange)>;

// Closed peers, from the endpoint to whoever keeps state about them.
using RemovalQueue = BoundedQueue<std::shared_ptr<WSPeer>>;

class WSServer {
 public:
  // Sweeps the sessions for silent and stuck clients on `executor`, once started.
  WSServer(std::shared_ptr<RemovalQueue> removeChan, const Limits& limits,
           boost::asio::any_io_executor executor);

  // Adds handlers in list order; a later one for the same type replaces the earlier.
  void RegisterHandler(const std::vector<Handler>& handlers);

  // Checks each request before the handshake's own checks; before sessions start.
  void SetAdmission(AdmissionCheck check) { admission_ = std::move(check); }

  // Performs the handshake for a request on the WebSocket route and starts
  // the session on the connection's strand.
  boost::asio::awaitable<void> WebsocketHandler(HttpExchange& exchange);

  // The number of open sessions.
  std::size_t GetPeercount() const;

  // Starts the sweep that pings quiet clients and ends silent and stuck ones.
  void WatchSessions();

  // A graceful stop: every session stops reading, flushes what was queued
  // for it, hands its peer to the removal queue as usual and is closed with
  // code 1001; sessions that start later end the same way at once. Completes
  // when every session has ended and the removal queue is empty.
  boost::asio::awaitable<void> Shutdown();

  // Ends every open session with close `code`; their peers go to the
  // removal queue as usual. Sessions that start later are not affected.
  void EndSessions(std::uint16_t code);

 private:
  // A session: its input handled a burst at a time, then its end.
  void serveInput(std::shared_ptr<WSPeer> peer);
  boost::asio::awaitable<void> handleInput(std::shared_ptr<WSPeer> peer);
  // `over_rate`: the session sent more than its rate allows.
  boost::asio::awaitable<void> endSession(std::shared_ptr<WSPeer> peer, bool over_rate = false);
  void enterTable(const std::shared_ptr<WSPeer>& peer);
  // Handles one message; false when the session must end.
  boost::asio::awaitable<bool> handleMessage(std::string_view data, std::shared_ptr<WSPeer>& peer);
  boost::asio::awaitable<bool> answerUnknown(const std::string& mtype, WSPeer& peer);
  // Takes the peer out of the table and hands it to the removal queue without waiting.
  void removePeer(std::shared_ptr<WSPeer> peer);
  // The close code the session's end sends: 1001 in a stop, the code of EndSessions, or none.
  std::uint16_t closeCode(const WSPeer& peer);
  boost::asio::awaitable<void> sweepForever();
  void cutHeldSessions();
  void sweep();

  // Read-only once sessions run.
  std::map<std::string, HandlerCallback, std::less<>> handler_;
  AdmissionCheck admission_;

  mutable std::mutex mutex_;
  std::unordered_map<boost::uuids::uuid, std::shared_ptr<WSPeer>, boost::hash<boost::uuids::uuid>>
      peers_;
  // Set under mutex_, so that a session entering the table sees it or is seen.
  std::atomic<bool> stopping_{false};
  // Sessions ended by EndSessions, with their close codes; under mutex_.
  std::unordered_map<boost::uuids::uuid, std::uint16_t, boost::hash<boost::uuids::uuid>> ended_;
  // Sessions started and not yet ended, table or not.
  std::atomic<std::size_t> sessions_{0};
  std::shared_ptr<RemovalQueue> removeChan_;
  const Limits& limits_;
  boost::asio::any_io_executor executor_;
  ByteBudget in_flight_;
};

// Makes the endpoint and starts its sweep on `executor`.
std::unique_ptr<WSServer> NewWSServer(std::shared_ptr<RemovalQueue> removeChan,
                                      const Limits& limits, boost::asio::any_io_executor executor);

}  // namespace switchboard
