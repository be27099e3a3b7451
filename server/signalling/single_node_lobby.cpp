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
IdEntry SingleNodeLobby::RegisterLocked(std::shared_ptr<Peer> peer) {
  IdChoice choice = ChooseId(peers_, [this] { return endpoint_.OpenSessionCount(); });
  WriteLines(choice.lines);
  SetLocked(choice.id, peer);
  peer->SendDetached(IdMessage(choice.id));
  return IdEntry{choice.id, std::move(peer)};
}

// The joiner hears of every other entry, even one whose connection has closed
// and waits for its removal; only open connections hear of the joiner.
void SingleNodeLobby::IntroduceLocked(const IdEntry& joined) {
  for (const auto& [id, ws] : peers_) {
    if (id == joined.id) continue;
    if (ws->open()) ws->SendDetached(Notification(joined.id));
    joined.ws->SendDetached(Notification(id));
  }
}

IdEntry SingleNodeLobby::RegisterAndIntroduce(std::shared_ptr<Peer> peer) {
  std::lock_guard lock(mutex_);
  IdEntry joined = RegisterLocked(std::move(peer));
  IntroduceLocked(joined);
  return joined;
}

std::size_t SingleNodeLobby::IdsHeldBy(const Peer& peer) const {
  std::lock_guard lock(mutex_);
  auto ids = ids_of_.find(peer.uuid());
  return ids == ids_of_.end() ? 0 : ids->second.size();
}

void SingleNodeLobby::SetLocked(std::int64_t id, std::shared_ptr<Peer> ws) {
  auto [entry, added] = peers_.try_emplace(id, ws);
  if (added) CountUp(Metric::network_ids_held);
  if (!added) {  // takeover: the id stays, the connection changes
    auto old = ids_of_.find(entry->second->uuid());
    old->second.erase(id);
    if (old->second.empty()) ids_of_.erase(old);
    entry->second = ws;
  }
  ids_of_[ws->uuid()].insert(id);
}

void SingleNodeLobby::EraseLocked(IdTable::iterator entry) {
  auto ids = ids_of_.find(entry->second->uuid());
  ids->second.erase(entry->first);
  if (ids->second.empty()) ids_of_.erase(ids);
  peers_.erase(entry);
  CountDown(Metric::network_ids_held);
}

void SingleNodeLobby::BroadcastLocked(const Envelope& msg) const {
  for (const auto& [id, ws] : peers_) {
    if (ws->open()) ws->SendDetached(msg);
  }
}

bool SingleNodeLobby::UnregisterLocked(const IdEntry& entry) {
  auto found = peers_.find(entry.id);
  // An id taken over by another connection in the meantime is no longer this entry's.
  if (found == peers_.end() || found->second != entry.ws) {
    Log("peer already gone");
    return false;
  }
  EraseLocked(found);
  Log("removed peer:  " + std::to_string(entry.id));
  BroadcastLocked(Departure(entry.id));
  return true;
}

asio::awaitable<void> SingleNodeLobby::ReleaseClosed(
    const std::vector<std::shared_ptr<Peer>>& closed) {
  bool released_id1 = false;
  {
    std::lock_guard lock(mutex_);
    ReleaseClosedLocked(closed, released_id1);
  }
  if (released_id1) StartReassign();
  co_return;
}

void SingleNodeLobby::ReleaseClosedLocked(const std::vector<std::shared_ptr<Peer>>& closed,
                                          bool& released_id1) {
  for (const std::shared_ptr<Peer>& peer : closed) {
    auto ids = ids_of_.find(peer->uuid());
    if (ids == ids_of_.end()) {
      Log("peer pointer already gone");
      continue;
    }
    // A connection that joined more than once holds several ids: release them all.
    const std::vector<std::int64_t> held(ids->second.begin(), ids->second.end());
    for (std::int64_t id : held) {
      if (UnregisterLocked(IdEntry{id, peer}) && id == 1) released_id1 = true;
    }
  }
}

void SingleNodeLobby::StartReassign() {
  asio::co_spawn(executor_, MoveOntoId1(), [](std::exception_ptr failure) {
    if (failure) Log("moving a client onto id 1 failed: " + ExceptionText(failure));
  });
}

// The move is one step: the mover's old id is released ("D" to the others)
// and id 1 registered for it ("I"), with no join or removal in between.
asio::awaitable<void> SingleNodeLobby::MoveOntoId1() {
  std::lock_guard lock(mutex_);
  if (peers_.empty() || peers_.begin()->first == 1) co_return;
  auto chosen =
      std::find_if(peers_.begin(), peers_.end(), [](const auto& e) { return e.second->open(); });
  if (chosen == peers_.end()) co_return;  // nobody left to move: id 1 stays free
  const IdEntry moved{chosen->first, chosen->second};
  UnregisterLocked(moved);
  RegisterLocked(moved.ws);
}

std::optional<IdEntry> SingleNodeLobby::LowestEntryOfLocked(const Peer& peer) const {
  auto ids = ids_of_.find(peer.uuid());
  if (ids == ids_of_.end()) return std::nullopt;
  std::int64_t first = *ids->second.begin();
  return IdEntry{first, peers_.at(first)};
}

RelayRoute SingleNodeLobby::Route(std::int64_t id, const Peer& sender, Envelope& relay,
                                  BudgetCharge& charge) {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(id);
  if (found == peers_.end()) return RelayRoute::Of(RelayRoute::no_target);
  std::optional<IdEntry> own = LowestEntryOfLocked(sender);
  if (!own) return RelayRoute::Of(RelayRoute::no_sender_id);
  relay.id = own->id;
  return PlaceRelay(*found->second, relay, charge, sender.executor());
}

asio::awaitable<Error> SingleNodeLobby::AssignId(std::shared_ptr<Peer> peer) {
  RegisterAndIntroduce(std::move(peer));
  co_return Error{};
}

}  // namespace switchboard
