#include "signalling/single_node_lobby.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "common/counters.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"

namespace switchboard {
SingleNodeLobby::SingleNodeLobby(std::shared_ptr<ClosedPeerQueue> closed_peers, Endpoint& endpoint,
                                 asio::any_io_executor executor, const Limits& limits)
    : Lobby(std::move(closed_peers), limits), endpoint_(endpoint), executor_(std::move(executor)) {}

std::unique_ptr<SingleNodeLobby> MakeSingleNodeLobby(std::shared_ptr<ClosedPeerQueue> closed_peers,
                                                     Endpoint& endpoint,
                                                     asio::any_io_executor executor,
                                                     const Limits& limits) {
  auto lobby =
      std::make_unique<SingleNodeLobby>(std::move(closed_peers), endpoint, executor, limits);
  asio::co_spawn(executor, lobby->Housekeeping(), [](std::exception_ptr failure) {
    if (!failure) return;  // the queue of closed peers was closed: the process is stopping
    Log("housekeeping failed, no id could be released any more: " + ExceptionText(failure));
    FlushOutput();
    std::_Exit(1);
  });
  return lobby;
}

// The lines of the choice are written inside the step, before "I" is handed
// out, so that they are on their streams before the client can see the id.
IdEntry SingleNodeLobby::RegisterLocked(Room& room, std::shared_ptr<Peer> peer) {
  IdChoice choice = ChooseId(
      room.table, [this, &room] { return endpoint_.OpenSessionCountIn(room.name); }, room.name);
  WriteLines(choice.lines);
  SetLocked(room, choice.id, peer);
  peer->SendDetached(IdMessage(choice.id));
  return IdEntry{choice.id, std::move(peer)};
}

// The joiner hears of every other entry, even one whose connection has closed
// and waits for its removal; only open connections hear of the joiner.
void SingleNodeLobby::IntroduceLocked(const Room& room, const IdEntry& joined) {
  for (const auto& [id, ws] : room.table) {
    if (id == joined.id) continue;
    if (ws->open()) ws->SendDetached(Notification(joined.id));
    joined.ws->SendDetached(Notification(id));
  }
}

void SingleNodeLobby::JoinLocked(Room& room, std::shared_ptr<Peer> peer) {
  IdEntry joined = RegisterLocked(room, std::move(peer));
  IntroduceLocked(room, joined);
}

// An open room is joined under its own lock; a room that is not open is
// opened by the join, under its shard's lock too. A room found and then
// closed before its lock was taken is looked for again.
Error SingleNodeLobby::RegisterAndIntroduce(std::shared_ptr<Peer> peer) {
  const std::string& name = peer->room();
  for (;;) {
    if (std::shared_ptr<Room> room = rooms_.Find(name)) {
      std::lock_guard lock(room->mutex);
      if (!room->closed) {
        // Looked at again in the step: another join may have filled the room since.
        if (Error full = RoomTakesMember(name, room->table.size(), rooms_.OpenCount(), limits_))
          return full;
        JoinLocked(*room, std::move(peer));
        return {};
      }
    }
    if (Error full = RoomTakesMember(name, 0, rooms_.OpenCount(), limits_)) return full;
    std::size_t open_seen = 0;
    switch (rooms_.Open(
        name, limits_.max_rooms, [this, &peer](Room& room) { JoinLocked(room, peer); },
        open_seen)) {
      case RoomDirectory::Opening::opened:
        return {};
      case RoomDirectory::Opening::too_many:
        return RoomTakesMember(name, 0, open_seen, limits_);
      case RoomDirectory::Opening::already_open:
        break;
    }
  }
}

std::size_t SingleNodeLobby::IdsHeldBy(const Peer& peer) const {
  std::shared_ptr<Room> room = rooms_.Find(peer.room());
  if (!room) return 0;
  std::shared_lock lock(room->mutex);
  auto ids = room->ids_of.find(peer.uuid());
  return ids == room->ids_of.end() ? 0 : ids->second.size();
}

Error SingleNodeLobby::RoomAdmits(const Peer& peer) const {
  std::shared_ptr<Room> room = rooms_.Find(peer.room());
  std::size_t members = 0;
  if (room) {
    std::shared_lock lock(room->mutex);
    if (!room->closed) members = room->table.size();
  }
  return RoomTakesMember(peer.room(), members, rooms_.OpenCount(), limits_);
}

void SingleNodeLobby::Resized(std::size_t before, std::size_t after) {
  std::lock_guard lock(sizes_mutex_);
  if (before > 0) {
    auto rooms = room_sizes_.find(before);
    if (--rooms->second == 0) room_sizes_.erase(rooms);
  }
  if (after > 0) ++room_sizes_[after];
  SetReading(Reading::largest_room_members,
             room_sizes_.empty() ? 0 : static_cast<std::int64_t>(room_sizes_.rbegin()->first));
}

void SingleNodeLobby::SetLocked(Room& room, std::int64_t id, std::shared_ptr<Peer> ws) {
  auto [entry, added] = room.table.try_emplace(id, ws);
  if (added) {
    CountUp(Metric::network_ids_held);
    Resized(room.table.size() - 1, room.table.size());
  }
  if (!added) {  // takeover: the id stays, the connection changes
    auto old = room.ids_of.find(entry->second->uuid());
    old->second.erase(id);
    if (old->second.empty()) room.ids_of.erase(old);
    entry->second = ws;
  }
  room.ids_of[ws->uuid()].insert(id);
}

void SingleNodeLobby::EraseLocked(Room& room, IdTable::iterator entry) {
  auto ids = room.ids_of.find(entry->second->uuid());
  ids->second.erase(entry->first);
  if (ids->second.empty()) room.ids_of.erase(ids);
  room.table.erase(entry);
  CountDown(Metric::network_ids_held);
  Resized(room.table.size() + 1, room.table.size());
}

void SingleNodeLobby::BroadcastLocked(const IdTable& table, const Envelope& msg) const {
  for (const auto& [id, ws] : table) {
    if (ws->open()) ws->SendDetached(msg);
  }
}

bool SingleNodeLobby::UnregisterLocked(Room& room, const IdEntry& entry) {
  auto found = room.table.find(entry.id);
  // An id taken over by another connection in the meantime is no longer this entry's.
  if (found == room.table.end() || found->second != entry.ws) {
    Log("peer already gone");
    return false;
  }
  EraseLocked(room, found);
  WriteLines({ReleasedLine(entry.id, room.name)});
  BroadcastLocked(room.table, Departure(entry.id));
  return true;
}

// The batch is released in order, a step for each run of peers of one room.
asio::awaitable<void> SingleNodeLobby::ReleaseClosed(
    const std::vector<std::shared_ptr<Peer>>& closed) {
  std::set<std::string> released_id1;
  for (auto first = closed.begin(); first != closed.end();) {
    const std::string& name = (*first)->room();
    auto last =
        std::find_if(first, closed.end(), [&name](const auto& p) { return p->room() != name; });
    rooms_.Change(name, [&](Room* room) {
      if (ReleaseClosedLocked(room, first, last)) released_id1.insert(name);
    });
    first = last;
  }
  for (const std::string& room : released_id1) StartReassign(room);
  co_return;
}

bool SingleNodeLobby::ReleaseClosedLocked(Room* room, PeerRun first, PeerRun last) {
  bool released_id1 = false;
  for (; first != last; ++first) {
    const std::shared_ptr<Peer>& peer = *first;
    if (!room || !room->ids_of.contains(peer->uuid())) {
      Log("peer pointer already gone");
      continue;
    }
    // A connection that joined more than once holds several ids: release them all.
    const std::set<std::int64_t>& ids = room->ids_of.at(peer->uuid());
    const std::vector<std::int64_t> held(ids.begin(), ids.end());
    for (std::int64_t id : held) {
      if (UnregisterLocked(*room, IdEntry{id, peer}) && id == 1) released_id1 = true;
    }
  }
  return released_id1;
}

void SingleNodeLobby::StartReassign(std::string room) {
  asio::co_spawn(executor_, MoveOntoId1(std::move(room)), [](std::exception_ptr failure) {
    if (failure) Log("moving a client onto id 1 failed: " + ExceptionText(failure));
  });
}

// The move is one step: the mover's old id is released ("D" to the others)
// and id 1 registered for it ("I"), with no join or removal in between.
asio::awaitable<void> SingleNodeLobby::MoveOntoId1(std::string name) {
  rooms_.Change(name, [this](Room* room) {
    if (!room || room->table.empty() || room->table.begin()->first == 1) return;
    auto chosen = std::find_if(room->table.begin(), room->table.end(),
                               [](const auto& e) { return e.second->open(); });
    if (chosen == room->table.end()) return;  // nobody left to move: id 1 stays free
    const IdEntry moved{chosen->first, chosen->second};
    UnregisterLocked(*room, moved);
    RegisterLocked(*room, moved.ws);
  });
  co_return;
}

std::optional<IdEntry> SingleNodeLobby::LowestEntryOfLocked(const Room& room,
                                                            const Peer& peer) const {
  auto ids = room.ids_of.find(peer.uuid());
  if (ids == room.ids_of.end()) return std::nullopt;
  std::int64_t first = *ids->second.begin();
  return IdEntry{first, room.table.at(first)};
}

// Only the sender's room is looked in: an id held in another room is no target.
RelayRoute SingleNodeLobby::Route(std::int64_t id, const Peer& sender, Envelope& relay,
                                  BudgetCharge& charge) {
  std::shared_ptr<Room> room = rooms_.Find(sender.room());
  if (!room) return RelayRoute::Of(RelayRoute::no_target);
  std::shared_lock lock(room->mutex);
  if (room->closed) return RelayRoute::Of(RelayRoute::no_target);
  auto found = room->table.find(id);
  if (found == room->table.end()) return RelayRoute::Of(RelayRoute::no_target);
  std::optional<IdEntry> own = LowestEntryOfLocked(*room, sender);
  if (!own) return RelayRoute::Of(RelayRoute::no_sender_id);
  relay.id = own->id;
  return PlaceRelay(*found->second, relay, charge, sender.executor());
}

asio::awaitable<Error> SingleNodeLobby::AssignId(std::shared_ptr<Peer> peer) {
  co_return RegisterAndIntroduce(std::move(peer));
}

}  // namespace switchboard
