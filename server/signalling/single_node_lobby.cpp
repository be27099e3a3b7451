#include "signalling/single_node_lobby.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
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
IdEntry SingleNodeLobby::RegisterLocked(IdTable& table, std::shared_ptr<Peer> peer) {
  const std::string& room = peer->room();
  IdChoice choice = ChooseId(
      table, [this, &room] { return endpoint_.OpenSessionCountIn(room); }, room);
  WriteLines(choice.lines);
  SetLocked(table, choice.id, peer);
  peer->SendDetached(IdMessage(choice.id));
  return IdEntry{choice.id, std::move(peer)};
}

// The joiner hears of every other entry, even one whose connection has closed
// and waits for its removal; only open connections hear of the joiner.
void SingleNodeLobby::IntroduceLocked(const IdTable& table, const IdEntry& joined) {
  for (const auto& [id, ws] : table) {
    if (id == joined.id) continue;
    if (ws->open()) ws->SendDetached(Notification(joined.id));
    joined.ws->SendDetached(Notification(id));
  }
}

Error SingleNodeLobby::RegisterAndIntroduce(std::shared_ptr<Peer> peer) {
  std::lock_guard lock(mutex_);
  IdTable* table = TableOfLocked(peer->room());
  // Looked at again in the step: another join may have filled the room since.
  if (Error full = RoomTakesMember(peer->room(), table ? table->size() : 0, rooms_.size(), limits_))
    return full;
  if (!table) {
    table = &rooms_[peer->room()];
    CountUp(Metric::rooms_open);
  }
  IdEntry joined = RegisterLocked(*table, std::move(peer));
  IntroduceLocked(*table, joined);
  return {};
}

std::size_t SingleNodeLobby::IdsHeldBy(const Peer& peer) const {
  std::lock_guard lock(mutex_);
  auto ids = ids_of_.find(peer.uuid());
  return ids == ids_of_.end() ? 0 : ids->second.size();
}

Error SingleNodeLobby::RoomAdmits(const Peer& peer) const {
  std::lock_guard lock(mutex_);
  const IdTable* table = TableOfLocked(peer.room());
  return RoomTakesMember(peer.room(), table ? table->size() : 0, rooms_.size(), limits_);
}

IdTable* SingleNodeLobby::TableOfLocked(const std::string& room) {
  auto found = rooms_.find(room);
  return found == rooms_.end() ? nullptr : &found->second;
}

const IdTable* SingleNodeLobby::TableOfLocked(const std::string& room) const {
  auto found = rooms_.find(room);
  return found == rooms_.end() ? nullptr : &found->second;
}

void SingleNodeLobby::CloseIfEmptyLocked(const std::string& room) {
  auto found = rooms_.find(room);
  if (found == rooms_.end() || !found->second.empty()) return;
  rooms_.erase(found);
  CountDown(Metric::rooms_open);
}

void SingleNodeLobby::ResizedLocked(std::size_t before, std::size_t after) {
  if (before > 0) {
    auto rooms = room_sizes_.find(before);
    if (--rooms->second == 0) room_sizes_.erase(rooms);
  }
  if (after > 0) ++room_sizes_[after];
  SetReading(Reading::largest_room_members,
             room_sizes_.empty() ? 0 : static_cast<std::int64_t>(room_sizes_.rbegin()->first));
}

void SingleNodeLobby::SetLocked(IdTable& table, std::int64_t id, std::shared_ptr<Peer> ws) {
  auto [entry, added] = table.try_emplace(id, ws);
  if (added) {
    CountUp(Metric::network_ids_held);
    ResizedLocked(table.size() - 1, table.size());
  }
  if (!added) {  // takeover: the id stays, the connection changes
    auto old = ids_of_.find(entry->second->uuid());
    old->second.erase(id);
    if (old->second.empty()) ids_of_.erase(old);
    entry->second = ws;
  }
  ids_of_[ws->uuid()].insert(id);
}

void SingleNodeLobby::EraseLocked(IdTable& table, IdTable::iterator entry) {
  auto ids = ids_of_.find(entry->second->uuid());
  ids->second.erase(entry->first);
  if (ids->second.empty()) ids_of_.erase(ids);
  table.erase(entry);
  CountDown(Metric::network_ids_held);
  ResizedLocked(table.size() + 1, table.size());
}

void SingleNodeLobby::BroadcastLocked(const IdTable& table, const Envelope& msg) const {
  for (const auto& [id, ws] : table) {
    if (ws->open()) ws->SendDetached(msg);
  }
}

bool SingleNodeLobby::UnregisterLocked(IdTable& table, const IdEntry& entry) {
  auto found = table.find(entry.id);
  // An id taken over by another connection in the meantime is no longer this entry's.
  if (found == table.end() || found->second != entry.ws) {
    Log("peer already gone");
    return false;
  }
  EraseLocked(table, found);
  WriteLines({ReleasedLine(entry.id, entry.ws->room())});
  BroadcastLocked(table, Departure(entry.id));
  return true;
}

asio::awaitable<void> SingleNodeLobby::ReleaseClosed(
    const std::vector<std::shared_ptr<Peer>>& closed) {
  std::set<std::string> released_id1;
  {
    std::lock_guard lock(mutex_);
    released_id1 = ReleaseClosedLocked(closed);
  }
  for (const std::string& room : released_id1) StartReassign(room);
  co_return;
}

std::set<std::string> SingleNodeLobby::ReleaseClosedLocked(
    const std::vector<std::shared_ptr<Peer>>& closed) {
  std::set<std::string> released_id1;
  for (const std::shared_ptr<Peer>& peer : closed) {
    auto ids = ids_of_.find(peer->uuid());
    IdTable* table = TableOfLocked(peer->room());
    if (ids == ids_of_.end() || !table) {
      Log("peer pointer already gone");
      continue;
    }
    // A connection that joined more than once holds several ids: release them all.
    const std::vector<std::int64_t> held(ids->second.begin(), ids->second.end());
    for (std::int64_t id : held) {
      if (UnregisterLocked(*table, IdEntry{id, peer}) && id == 1) released_id1.insert(peer->room());
    }
    CloseIfEmptyLocked(peer->room());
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
asio::awaitable<void> SingleNodeLobby::MoveOntoId1(std::string room) {
  std::lock_guard lock(mutex_);
  IdTable* table = TableOfLocked(room);
  if (!table || table->empty() || table->begin()->first == 1) co_return;
  auto chosen =
      std::find_if(table->begin(), table->end(), [](const auto& e) { return e.second->open(); });
  if (chosen == table->end()) co_return;  // nobody left to move: id 1 stays free
  const IdEntry moved{chosen->first, chosen->second};
  UnregisterLocked(*table, moved);
  RegisterLocked(*table, moved.ws);
}

std::optional<IdEntry> SingleNodeLobby::LowestEntryOfLocked(const IdTable& table,
                                                            const Peer& peer) const {
  auto ids = ids_of_.find(peer.uuid());
  if (ids == ids_of_.end()) return std::nullopt;
  std::int64_t first = *ids->second.begin();
  return IdEntry{first, table.at(first)};
}

// Only the sender's room is looked in: an id held in another room is no target.
RelayRoute SingleNodeLobby::Route(std::int64_t id, const Peer& sender, Envelope& relay,
                                  BudgetCharge& charge) {
  std::lock_guard lock(mutex_);
  const IdTable* table = TableOfLocked(sender.room());
  if (!table) return RelayRoute::Of(RelayRoute::no_target);
  auto found = table->find(id);
  if (found == table->end()) return RelayRoute::Of(RelayRoute::no_target);
  std::optional<IdEntry> own = LowestEntryOfLocked(*table, sender);
  if (!own) return RelayRoute::Of(RelayRoute::no_sender_id);
  relay.id = own->id;
  return PlaceRelay(*found->second, relay, charge, sender.executor());
}

asio::awaitable<Error> SingleNodeLobby::AssignId(std::shared_ptr<Peer> peer) {
  co_return RegisterAndIntroduce(std::move(peer));
}

}  // namespace switchboard
