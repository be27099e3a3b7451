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
#include "endpoint/endpoint.hpp"
#include "signalling/id_rules.hpp"
#include "signalling/lobby.hpp"

namespace switchboard {

struct IdEntry {
  std::int64_t id = 0;
  std::shared_ptr<Peer> ws;
};

class SingleNodeLobby : public Lobby {
 public:
  // Does not start the housekeeping task; MakeSingleNodeLobby does.
  SingleNodeLobby(std::shared_ptr<ClosedPeerQueue> closed_peers, Endpoint& endpoint,
                  boost::asio::any_io_executor executor, const Limits& limits);

  // Moves the first open client onto id 1, after id 1 was released.
  boost::asio::awaitable<void> MoveOntoId1();

 protected:
  std::size_t IdsHeldBy(const Peer& peer) const override;
  boost::asio::awaitable<Error> AssignId(std::shared_ptr<Peer> peer) override;
  RelayRoute Route(std::int64_t target, const Peer& sender, Envelope& relay,
                   BudgetCharge& charge) override;
  boost::asio::awaitable<void> ReleaseClosed(
      const std::vector<std::shared_ptr<Peer>>& closed) override;

 private:
  // A join: the id, "I" to the joiner, and an "N" each way between the
  // joiner and every other entry, in one step.
  IdEntry RegisterAndIntroduce(std::shared_ptr<Peer> peer);

  // Hands `peer` an id and queues "I" for it.
  IdEntry RegisterLocked(std::shared_ptr<Peer> peer);
  void IntroduceLocked(const IdEntry& joined);
  // Releases the entry's id if it still names the same connection, and hands
  // "D" to the others; true when released.
  bool UnregisterLocked(const IdEntry& entry);
  // Releases every id of every closed peer in one step.
  void ReleaseClosedLocked(const std::vector<std::shared_ptr<Peer>>& closed, bool& released_id1);
  void StartReassign();
  // Hands the message to every open connection in the table; closed ones,
  // whose removal is on its way, are skipped.
  void BroadcastLocked(const Envelope& msg) const;

  void SetLocked(std::int64_t id, std::shared_ptr<Peer> ws);
  void EraseLocked(IdTable::iterator entry);
  // The entry with the connection's lowest id: the first a walk of the table meets.
  std::optional<IdEntry> LowestEntryOfLocked(const Peer& peer) const;

  Endpoint& endpoint_;
  boost::asio::any_io_executor executor_;

  mutable std::mutex mutex_;
  IdTable peers_;
  // The ids each connection holds, so that finding a connection's entries needs no walk.
  std::unordered_map<boost::uuids::uuid, std::set<std::int64_t>, boost::hash<boost::uuids::uuid>>
      ids_of_;
};

// Makes the lobby and starts its housekeeping task on `executor`. A
// failure of that task ends the process: without it no id is ever released.
std::unique_ptr<SingleNodeLobby> MakeSingleNodeLobby(std::shared_ptr<ClosedPeerQueue> closed_peers,
                                                     Endpoint& endpoint,
                                                     boost::asio::any_io_executor executor,
                                                     const Limits& limits);

}  // namespace switchboard
