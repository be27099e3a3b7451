#include "main/registry.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.hpp"

namespace switchboard {
namespace {

WSMsg IdMessage(std::int64_t id) { return WSMsg{"I", id, json::Value(std::to_string(id))}; }
WSMsg Departure(std::int64_t id) { return WSMsg{"D", id, json::Value()}; }

}  // namespace

exampleWSServer::exampleWSServer(std::shared_ptr<RemovalQueue> removeChan, WSServer& wsserver,
                                 asio::any_io_executor executor)
    : removeChan_(std::move(removeChan)), wsserver_(wsserver), executor_(std::move(executor)) {}

std::unique_ptr<exampleWSServer> NewexampleWSServer(std::shared_ptr<RemovalQueue> removeChan,
                                                    WSServer& wsserver,
                                                    asio::any_io_executor executor) {
  auto registry = std::make_unique<exampleWSServer>(std::move(removeChan), wsserver, executor);
  asio::co_spawn(executor, registry->Housekeeping(), asio::detached);
  return registry;
}

asio::awaitable<WebRTCPeer> exampleWSServer::register_(std::shared_ptr<WSPeer> peer,
                                                       std::vector<WebRTCPeer>* table) {
  Progress("finding id");
  std::vector<Line> lines;
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = pickIdLocked(lines);
    setLocked(id, peer);
    if (table) *table = entriesLocked();
  }
  // Written after the mutex is released: output may wait for a slow stream.
  for (const Line& line : lines) {
    if (line.to_log) {
      Log(line.text);
    } else {
      Progress(line.text);
    }
  }
  co_await peer->Answer(IdMessage(id));
  co_return WebRTCPeer{id, std::move(peer)};
}

// Id 1 if it is free or nobody else is connected; otherwise the lowest free id from 2 up.
std::int64_t exampleWSServer::pickIdLocked(std::vector<Line>& lines) {
  std::int64_t id = 1;
  if (peers_.contains(1)) {
    std::size_t open = wsserver_.GetPeercount();
    lines.push_back({true, "id 1 exists, wspeers connected: " + std::to_string(open) +
                               ", webrtcpeers: " + std::to_string(peers_.size()) + "\n"});
    if (open >= 2) {
      const auto last = static_cast<std::int64_t>(peers_.size()) + 1;
      for (std::int64_t i = 2; i <= last; ++i) {
        if (!peers_.contains(i)) {
          lines.push_back({false, "free id " + std::to_string(i)});
          id = i;
          break;
        }
        lines.push_back({false, "peer exists " + std::to_string(i)});
      }
    }
  }
  lines.push_back({true, "registering peer " + std::to_string(id)});
  return id;
}

void exampleWSServer::setLocked(std::int64_t id, std::shared_ptr<WSPeer> ws) {
  auto [entry, added] = peers_.try_emplace(id, ws);
  if (!added) {  // takeover: the id stays, the connection changes
    auto old = ids_of_.find(entry->second->uuid());
    old->second.erase(id);
    if (old->second.empty()) ids_of_.erase(old);
    entry->second = ws;
  }
  ids_of_[ws->uuid()].insert(id);
}

void exampleWSServer::eraseLocked(Table::iterator entry) {
  auto ids = ids_of_.find(entry->second->uuid());
  ids->second.erase(entry->first);
  if (ids->second.empty()) ids_of_.erase(ids);
  peers_.erase(entry);
}

void exampleWSServer::unregister(const std::optional<WebRTCPeer>& entry) {
  if (!entry) {
    Log("peer pointer already gone");
    return;
  }
  std::vector<WebRTCPeer> remaining;
  bool released = false;
  {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(entry->id);
    // An id taken over by another connection in the meantime is no longer this entry's.
    if (found != peers_.end() && found->second == entry->ws) {
      eraseLocked(found);
      remaining = entriesLocked();
      released = true;
    }
  }
  if (!released) {
    Log("peer already gone");
    return;
  }
  Log("removed peer:  " + std::to_string(entry->id));
  if (entry->id == 1) asio::co_spawn(executor_, reassign_id1(), asio::detached);
  broadcast(Departure(entry->id), remaining);
}

asio::awaitable<void> exampleWSServer::reassign_id1() {
  WebRTCPeer moved;
  std::vector<WebRTCPeer> remaining;
  {
    std::lock_guard lock(mutex_);
    if (peers_.empty() || peers_.begin()->first == 1) co_return;
    auto chosen =
        std::find_if(peers_.begin(), peers_.end(), [](const auto& e) { return e.second->open(); });
    if (chosen == peers_.end()) co_return;  // nobody left to move: id 1 stays free
    moved = WebRTCPeer{chosen->first, chosen->second};
    eraseLocked(chosen);
    remaining = entriesLocked();
    setLocked(1, moved.ws);
  }
  Log("removed peer:  " + std::to_string(moved.id));
  broadcast(Departure(moved.id), remaining);
  Progress("finding id");
  Log("registering peer 1");
  co_await moved.ws->Answer(IdMessage(1));
}

std::optional<WebRTCPeer> exampleWSServer::getWebRTCPeerFromWSPeerLocked(const WSPeer& peer) const {
  auto ids = ids_of_.find(peer.uuid());
  if (ids == ids_of_.end()) return std::nullopt;
  std::int64_t first = *ids->second.begin();
  return WebRTCPeer{first, peers_.at(first)};
}

exampleWSServer::RelayEnds exampleWSServer::lookupRelay(std::int64_t id,
                                                        const WSPeer& sender) const {
  std::lock_guard lock(mutex_);
  RelayEnds ends;
  if (auto found = peers_.find(id); found != peers_.end())
    ends.target = WebRTCPeer{id, found->second};
  ends.sender = getWebRTCPeerFromWSPeerLocked(sender);
  return ends;
}

std::vector<WebRTCPeer> exampleWSServer::entriesLocked() const {
  std::vector<WebRTCPeer> copy;
  copy.reserve(peers_.size());
  for (const auto& [id, ws] : peers_) copy.push_back(WebRTCPeer{id, ws});
  return copy;
}

std::vector<WebRTCPeer> exampleWSServer::entriesOf(const WSPeer& peer) const {
  std::lock_guard lock(mutex_);
  std::vector<WebRTCPeer> held;
  if (auto ids = ids_of_.find(peer.uuid()); ids != ids_of_.end()) {
    for (std::int64_t id : ids->second) held.push_back(WebRTCPeer{id, peers_.at(id)});
  }
  return held;
}

// Each recipient gets the message without the caller waiting for room in its queue.
void exampleWSServer::broadcast(const WSMsg& msg, const std::vector<WebRTCPeer>& to) {
  for (const WebRTCPeer& entry : to) entry.ws->AnswerDetached(msg);
}

asio::awaitable<void> exampleWSServer::Housekeeping() {
  for (;;) {
    std::optional<std::shared_ptr<WSPeer>> closed = co_await removeChan_->Pop();
    if (!closed) co_return;
    std::vector<WebRTCPeer> held = entriesOf(**closed);
    if (held.empty()) unregister(std::nullopt);
    // A connection that joined more than once holds several ids: release them all.
    for (const WebRTCPeer& entry : held) unregister(entry);
  }
}

}  // namespace switchboard
