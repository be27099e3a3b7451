#pragma once
// The network-id registry: which connection holds which id. Hands ids out
// on join, takes them back when connections close, tells the others, and
// keeps id 1 occupied while any client is connected.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "endpoint/server.hpp"

namespace switchboard {

struct WebRTCPeer {
  std::int64_t id = 0;
  std::shared_ptr<WSPeer> ws;
};

class exampleWSServer {  // NOLINT(readability-identifier-naming): the registry's established name
 public:
  // Does not start the housekeeping task; NewexampleWSServer does.
  exampleWSServer(std::shared_ptr<RemovalQueue> removeChan, WSServer& wsserver,
                  boost::asio::any_io_executor executor);

  // The signalling handlers, in the order echo, J, O, A, C.
  std::vector<Handler> RenderHandler();

  // Takes closed peers off the removal queue and releases their ids, forever.
  boost::asio::awaitable<void> Housekeeping();

  // Hands `peer` an id and sends it "I". Named with an underscore because
  // `register` is reserved in C++. When `table` is given, it receives a copy
  // of the table taken in the same step as the registration, so that two
  // joins at once each see the other at most once between them.
  boost::asio::awaitable<WebRTCPeer> register_(std::shared_ptr<WSPeer> peer,
                                               std::vector<WebRTCPeer>* table = nullptr);
  // Releases the entry's id (if it still names the same connection) and broadcasts "D".
  void unregister(const std::optional<WebRTCPeer>& entry);
  // Moves the first open client onto id 1, after id 1 was released.
  boost::asio::awaitable<void> reassign_id1();

  // The holder of `id` and the sender's own entry, looked up in one step.
  struct RelayEnds {
    std::optional<WebRTCPeer> target, sender;
  };
  RelayEnds lookupRelay(std::int64_t id, const WSPeer& sender) const;

 private:
  using Table = std::map<std::int64_t, std::shared_ptr<WSPeer>>;

  // An output line held back until the mutex is released.
  struct Line {
    bool to_log;  // the log, else standard output
    std::string text;
  };
  std::int64_t pickIdLocked(std::vector<Line>& lines);
  void setLocked(std::int64_t id, std::shared_ptr<WSPeer> ws);
  void eraseLocked(Table::iterator entry);
  std::vector<WebRTCPeer> entriesLocked() const;
  static void broadcast(const WSMsg& msg, const std::vector<WebRTCPeer>& to);
  std::vector<WebRTCPeer> entriesOf(const WSPeer& peer) const;
  // The entry with the connection's lowest id: the first a walk of the table meets.
  std::optional<WebRTCPeer> getWebRTCPeerFromWSPeerLocked(const WSPeer& peer) const;

  boost::asio::awaitable<Error> relay(const char* type, WSMsg msg, std::shared_ptr<WSPeer> sender);

  std::shared_ptr<RemovalQueue> removeChan_;
  WSServer& wsserver_;
  boost::asio::any_io_executor executor_;

  mutable std::mutex mutex_;
  Table peers_;
  // The ids each connection holds, so that finding a connection's entry needs no walk.
  std::unordered_map<boost::uuids::uuid, std::set<std::int64_t>, boost::hash<boost::uuids::uuid>>
      ids_of_;
};

// Makes the registry and starts its housekeeping task on `executor`.
std::unique_ptr<exampleWSServer> NewexampleWSServer(std::shared_ptr<RemovalQueue> removeChan,
                                                    WSServer& wsserver,
                                                    boost::asio::any_io_executor executor);

}  // namespace switchboard
