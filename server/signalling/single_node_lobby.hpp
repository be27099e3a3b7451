#pragma once
// The network-id registry: which connection holds which id, room by room.
// Hands ids out on join, takes them back when connections close, tells the
// others of the room, and keeps id 1 of a room occupied while any of its
// clients is connected. Each room is a lobby of its own: its ids start at 1,
// its events reach its members only, relays stay inside it. A room is made
// by its first join and forgotten with its last id.
//
// Every change to a room's table is one step under the room's lock, and the
// step hands its notifications ("I", "N", "D") to the recipients' outgoing
// queues before it ends, without waiting for room. So each client learns of
// the changes in the order they happened: the "D" of an id's old holder
// always comes before the "N" of its next one. A relay's route looks the
// target up and places the relay in its line under the same lock, shared
// with other routes. Rooms have locks of their own (see RoomDirectory):
// steps in different rooms never wait for each other, and only the count
// of rooms open and the largest room's size are shared between them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "endpoint/endpoint.hpp"
#include "signalling/id_rules.hpp"
#include "signalling/lobby.hpp"
#include "signalling/room_directory.hpp"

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

  // Moves the first open client of the room onto id 1, after id 1 was released.
  boost::asio::awaitable<void> MoveOntoId1(std::string room);

 protected:
  std::size_t IdsHeldBy(const Peer& peer) const override;
  Error RoomAdmits(const Peer& peer) const override;
  boost::asio::awaitable<Error> AssignId(std::shared_ptr<Peer> peer) override;
  RelayRoute Route(std::int64_t target, const Peer& sender, Envelope& relay,
                   BudgetCharge& charge) override;
  boost::asio::awaitable<void> ReleaseClosed(
      const std::vector<std::shared_ptr<Peer>>& closed) override;

 private:
  // A join: the id, "I" to the joiner, and an "N" each way between the
  // joiner and every other entry of its room, in one step; fails when the
  // room may take no more.
  Error RegisterAndIntroduce(std::shared_ptr<Peer> peer);
  void JoinLocked(Room& room, std::shared_ptr<Peer> peer);

  // Hands `peer` an id of the room's table and queues "I" for it.
  IdEntry RegisterLocked(Room& room, std::shared_ptr<Peer> peer);
  void IntroduceLocked(const Room& room, const IdEntry& joined);
  // Releases the entry's id if it still names the same connection, and hands
  // "D" to the others of the room; true when released.
  bool UnregisterLocked(Room& room, const IdEntry& entry);
  // Releases every id of the closed peers [first, last), all of one room, in
  // one step; true when id 1 was one of them.
  using PeerRun = std::vector<std::shared_ptr<Peer>>::const_iterator;
  bool ReleaseClosedLocked(Room* room, PeerRun first, PeerRun last);
  void StartReassign(std::string room);
  // Hands the message to every open connection in the table; closed ones,
  // whose removal is on its way, are skipped.
  void BroadcastLocked(const IdTable& table, const Envelope& msg) const;

  void SetLocked(Room& room, std::int64_t id, std::shared_ptr<Peer> ws);
  void EraseLocked(Room& room, IdTable::iterator entry);
  // Counts a room's change of size from `before` entries, for the largest room's reading.
  void Resized(std::size_t before, std::size_t after);
  // The entry with the connection's lowest id: the first a walk of the table meets.
  std::optional<IdEntry> LowestEntryOfLocked(const Room& room, const Peer& peer) const;

  Endpoint& endpoint_;
  boost::asio::any_io_executor executor_;

  RoomDirectory rooms_;
  // How many rooms hold each number of entries, so that the largest is
  // known at once; taken under a room's lock, never the other way round.
  std::mutex sizes_mutex_;
  std::map<std::size_t, std::size_t> room_sizes_;
};

// Makes the lobby and starts its housekeeping task on `executor`. A
// failure of that task ends the process: without it no id is ever released.
std::unique_ptr<SingleNodeLobby> MakeSingleNodeLobby(std::shared_ptr<ClosedPeerQueue> closed_peers,
                                                     Endpoint& endpoint,
                                                     boost::asio::any_io_executor executor,
                                                     const Limits& limits);

}  // namespace switchboard
