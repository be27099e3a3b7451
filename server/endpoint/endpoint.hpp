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
#include "endpoint/admission.hpp"
#include "endpoint/budget.hpp"
#include "endpoint/envelope.hpp"
#include "endpoint/http_exchange.hpp"
#include "endpoint/peer.hpp"
#include "endpoint/placement.hpp"
#include "endpoint/queue.hpp"
#include "endpoint/session_count.hpp"

namespace switchboard {

using HandlerCallback =
    std::function<boost::asio::awaitable<Error>(Envelope msg, std::shared_ptr<Peer> peer)>;

struct Handler {
  std::string type;
  HandlerCallback callback;
};

// The access checks: whether a request on the WebSocket route may become a
// session at all, and who its join token says the client is.
using AccessCheck = std::function<Admission(HttpExchange& exchange)>;

// Closed peers, from the endpoint to whoever keeps state about them.
using ClosedPeerQueue = BoundedQueue<std::shared_ptr<Peer>>;

class Endpoint {
 public:
  // Sweeps the sessions for silent and stuck clients on `executor`, once started.
  Endpoint(std::shared_ptr<ClosedPeerQueue> closed_peers, const Limits& limits,
           boost::asio::any_io_executor executor);

  // Adds handlers in list order; a later one for the same type replaces the earlier.
  void RegisterHandlers(const std::vector<Handler>& handlers);
  // The check a handshake passes before the upgrade, which also names the
  // session's room; without one every session is admitted to the default room.
  void SetAdmission(AdmissionCheck check) { admission_ = std::move(check); }

  // Where sessions run; without one, each stays on the core that accepted
  // it. Before sessions start; `placement` outlives the endpoint.
  void SetPlacement(SessionPlacement* placement) { placement_ = placement; }

  // Checks each request before the handshake's own checks; before sessions start.
  void SetAccessCheck(AccessCheck check) { access_check_ = std::move(check); }

  // Performs the handshake for a request on the WebSocket route and starts
  // the session on the connection's core.
  boost::asio::awaitable<void> ServeSession(HttpExchange& exchange);

  // The number of open sessions, of all rooms or of one.
  std::size_t OpenSessionCount() const;
  std::size_t OpenSessionCountIn(const std::string& room) const;

  // Starts the sweep that pings quiet clients and ends silent and stuck ones.
  void WatchSessions();

  // A graceful stop: every session stops reading, flushes what was queued
  // for it, hands its peer to the removal queue as usual and is closed with
  // code 1001; sessions that start later end the same way at once. Completes
  // when every session has ended; one still held in a handler after the
  // drain bound is cut.
  boost::asio::awaitable<void> Shutdown();

  // Ends every open session (of the rooms `in_rooms` names, when given) with
  // close `code`; their peers go to the removal queue as usual. Sessions
  // that start later are not affected.
  void EndSessions(std::uint16_t code,
                   const std::function<bool(const std::string& room)>& in_rooms = {});

 private:
  // The upgrade's answer, then the session, on the connection's core,
  // started there from the core that read the request.
  void OpenSessionElsewhere(std::shared_ptr<WebSocketConnection> conn, std::string accepted,
                            std::string room);
  boost::asio::awaitable<void> OpenSession(std::shared_ptr<WebSocketConnection> conn,
                                           std::string accepted, std::string room);
  // Writes the 101 answer `accepted`; false, with the connection closed, when it fails.
  boost::asio::awaitable<bool> AnswerUpgrade(WebSocketConnection& conn,
                                             const std::string& accepted);
  void StartSession(std::shared_ptr<WebSocketConnection> conn, std::string room);
  // A session: its input handled a burst at a time, then its end.
  void ServeInput(std::shared_ptr<Peer> peer);
  boost::asio::awaitable<void> HandleInput(std::shared_ptr<Peer> peer);
  // `over_rate`: the session sent more than its rate allows.
  boost::asio::awaitable<void> EndSession(std::shared_ptr<Peer> peer, bool over_rate = false);
  // After the server's own close frame: drops what the client still sends
  // until its close frame, its end or Limits::close_reply.
  boost::asio::awaitable<void> AwaitCloseReply(std::shared_ptr<Peer> peer);
  void EnterTable(const std::shared_ptr<Peer>& peer);
  // Handles one message; false when the session must end.
  boost::asio::awaitable<bool> HandleMessage(std::string_view data, std::shared_ptr<Peer>& peer);
  boost::asio::awaitable<bool> AnswerUnknown(const std::string& mtype, Peer& peer);
  // Takes the peer out of the table and hands it to the removal queue without waiting.
  void RemovePeer(std::shared_ptr<Peer> peer);
  // The close code the session's end sends: 1001 in a stop, the code of EndSessions, or none.
  std::uint16_t CloseCode(const Peer& peer);
  boost::asio::awaitable<void> SweepForever();
  void CutHeldSessions();
  void Sweep();

  // Read-only once sessions run.
  std::map<std::string, HandlerCallback, std::less<>> handler_;
  AdmissionCheck admission_;
  AccessCheck access_check_;
  SessionPlacement* placement_ = nullptr;

  mutable std::mutex mutex_;
  std::unordered_map<boost::uuids::uuid, std::shared_ptr<Peer>, boost::hash<boost::uuids::uuid>>
      peers_;
  // The open sessions of each room that has some.
  std::unordered_map<std::string, std::size_t> open_in_room_;
  // Set under mutex_, so that a session entering the table sees it or is seen.
  std::atomic<bool> stopping_{false};
  // Sessions ended by EndSessions, with their close codes; under mutex_.
  std::unordered_map<boost::uuids::uuid, std::uint16_t, boost::hash<boost::uuids::uuid>> ended_;
  std::shared_ptr<ClosedPeerQueue> closed_peers_;
  const Limits& limits_;
  boost::asio::any_io_executor executor_;
  // Sessions started and not yet ended, table or not.
  SessionCount sessions_;
  ByteBudget in_flight_;
};

// Makes the endpoint and starts its sweep on `executor`.
std::unique_ptr<Endpoint> MakeEndpoint(std::shared_ptr<ClosedPeerQueue> closed_peers,
                                       const Limits& limits, boost::asio::any_io_executor executor);

}  // namespace switchboard
