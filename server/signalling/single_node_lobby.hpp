#pragma once
// The network-id registry: which connection holds which id. Hands ids out
// on join, takes them back when connections close, tells the others, and
// keeps id 1 occupied while any client is connected.
//
// Every change to the table is one step under the registry's mutex, and the
// step hands its notifications ("I", "N", "D") to the recipients' outgoing
// queues before it ends, without waiting for room. So each client learns of
// the changes in the order they happened: the "D" of an id's old holder
// always comes before the "N" of its next one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/limits.hpp"
#include "endpoint/server.hpp"
#include "signalling/lobby.hpp"

namespace switchboard {

struct WebRTCPeer {
  std::int64_t id = 0;
  std::shared_ptr<WSPeer> ws;
};

// The id table: each network id handed out and the connection holding it.
using IdTable = std::map<std::int64_t, std::shared_ptr<WSPeer>>;

// One line a registry step writes, on the log or as a progress line.
struct OutputLine {
  enum Stream { log, progress };
  Stream stream;
  std::string text;
  friend bool operator==(const OutputLine&, const OutputLine&) = default;
};

// The id a join is given and the lines written on the way to it.
struct IdChoice {
  std::int64_t id = 1;
  std::vector<OutputLine> lines;
};

// Id 1 if it is free, or if at most one connection is open (the joiner then
// takes id 1 over); otherwise the lowest id from 2 up that the table does not
// hold, which is at most the table's size plus 1. `open_connections` is asked
// only when id 1 is held.
IdChoice ChooseId(const IdTable& table, const std::function<std::size_t()>& open_connections);

// The lines of a choice already made: `open` is the count of open
// connections taken when id 1 was held (none: it was free), `size` the
// table's size then, `id` the id given.
std::vector<OutputLine> ChoiceLines(std::optional<std::size_t> open, std::size_t size,
                                    std::int64_t id);

// Writes the lines in order, each on its stream.
void WriteLines(const std::vector<OutputLine>& lines);

// NOLINTNEXTLINE(readability-identifier-naming): the registry's established name
class exampleWSServer : public Lobby {
 public:
  // Does not start the housekeeping task; NewexampleWSServer does.
  exampleWSServer(std::shared_ptr<RemovalQueue> removeChan, WSServer& wsserver,
                  boost::asio::any_io_executor executor, const Limits& limits);

  // The signalling handlers, in the order echo, J, O, A, C.
  std::vector<Handler> RenderHandler();

  // Takes closed peers off the removal queue, as many as are waiting at a
  // time, and releases all their ids, until the queue is closed.
  boost::asio::awaitable<void> Housekeeping();

  // Moves the first open client onto id 1, after id 1 was released.
  boost::asio::awaitable<void> reassign_id1();

  Error RoomForAnotherId(const WSPeer& peer) const override { return roomForAnotherId(peer); }
  boost::asio::awaitable<Error> Join(std::shared_ptr<WSPeer> peer) override;
  RelayRoute Route(std::int64_t target, const WSPeer& sender, WSMsg& relay,
                   BudgetCharge& charge) override;
  // Never called: every holder is local.
  boost::asio::awaitable<Error> Forward(std::int64_t target, const RemoteRelay& remote,
                                        WSMsg relay) override;

 private:
  // A join: the id, "I" to the joiner, and an "N" each way between the
  // joiner and every other entry, in one step.
  WebRTCPeer registerAndIntroduce(std::shared_ptr<WSPeer> peer);
  Error roomForAnotherId(const WSPeer& peer) const;

  // Hands `peer` an id and queues "I" for it.
  WebRTCPeer registerLocked(std::shared_ptr<WSPeer> peer);
  void introduceLocked(const WebRTCPeer& joined);
  // Releases the entry's id if it still names the same connection, and hands
  // "D" to the others; true when released.
  bool unregisterLocked(const WebRTCPeer& entry);
  // Releases every id of every closed peer in one step.
  void releaseClosed(const std::vector<std::shared_ptr<WSPeer>>& closed);
  void startReassign();
  // Hands the message to every open connection in the table; closed ones,
  // whose removal is on its way, are skipped.
  void broadcastLocked(const WSMsg& msg) const;

  void setLocked(std::int64_t id, std::shared_ptr<WSPeer> ws);
  void eraseLocked(IdTable::iterator entry);
  // The entry with the connection's lowest id: the first a walk of the table meets.
  std::optional<WebRTCPeer> getWebRTCPeerFromWSPeerLocked(const WSPeer& peer) const;

  std::shared_ptr<RemovalQueue> removeChan_;
  WSServer& wsserver_;
  boost::asio::any_io_executor executor_;
  const Limits& limits_;

  mutable std::mutex mutex_;
  IdTable peers_;
  // The ids each connection holds, so that finding a connection's entries needs no walk.
  std::unordered_map<boost::uuids::uuid, std::set<std::int64_t>, boost::hash<boost::uuids::uuid>>
      ids_of_;
};

// Makes the registry and starts its housekeeping task on `executor`. A
// failure of that task ends the process: without it no id is ever released.
std::unique_ptr<exampleWSServer> NewexampleWSServer(std::shared_ptr<RemovalQueue> removeChan,
                                                    WSServer& wsserver,
                                                    boost::asio::any_io_executor executor,
                                                    const Limits& limits);

}  // namespace switchboard
