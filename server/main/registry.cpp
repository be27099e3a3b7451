#include "main/registry.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/spawn.hpp"

namespace switchboard {
namespace {

WSMsg IdMessage(std::int64_t id) { return WSMsg{"I", id, json::Value(std::to_string(id))}; }
WSMsg Notification(std::int64_t id) { return WSMsg{"N", 0, json::Value(std::to_string(id))}; }
WSMsg Departure(std::int64_t id) { return WSMsg{"D", id, json::Value()}; }

// The lowest id from 2 up that the table does not hold.
std::int64_t LowestFreeAbove1(const IdTable& table) {
  const auto last = static_cast<std::int64_t>(table.size()) + 1;
  for (std::int64_t i = 2; i <= last; ++i) {
    if (!table.contains(i)) return i;
  }
  throw std::logic_error("no free id within the table's size");  // id 1 is one of the entries
}

}  // namespace

std::vector<OutputLine> ChoiceLines(std::optional<std::size_t> open, std::size_t size,
                                    std::int64_t id) {
  std::vector<OutputLine> lines{{OutputLine::progress, "finding id"}};
  if (open) {
    lines.push_back({OutputLine::log, "id 1 exists, wspeers connected: " + std::to_string(*open) +
                                          ", webrtcpeers: " + std::to_string(size) + "\n"});
    if (*open >= 2) {
      for (std::int64_t i = 2; i < id; ++i)
        lines.push_back({OutputLine::progress, "peer exists " + std::to_string(i)});
      lines.push_back({OutputLine::progress, "free id " + std::to_string(id)});
    }
  }
  lines.push_back({OutputLine::log, "registering peer " + std::to_string(id)});
  return lines;
}

IdChoice ChooseId(const IdTable& table, const std::function<std::size_t()>& open_connections) {
  IdChoice choice;
  std::optional<std::size_t> open;
  if (table.contains(1)) {
    open = open_connections();
    if (*open >= 2) choice.id = LowestFreeAbove1(table);
  }
  choice.lines = ChoiceLines(open, table.size(), choice.id);
  return choice;
}

// A run of progress lines goes out in one call: the same bytes, one append.
void WriteLines(const std::vector<OutputLine>& lines) {
  std::optional<std::string> progress;
  for (const OutputLine& line : lines) {
    if (line.stream == OutputLine::progress) {
      if (progress) {
        progress->append("\n").append(line.text);
      } else {
        progress = line.text;
      }
      continue;
    }
    if (progress) Progress(*std::exchange(progress, std::nullopt));
    Log(line.text);
  }
  if (progress) Progress(*progress);
}

exampleWSServer::exampleWSServer(std::shared_ptr<RemovalQueue> removeChan, WSServer& wsserver,
                                 asio::any_io_executor executor, const Limits& limits)
    : removeChan_(std::move(removeChan)),
      wsserver_(wsserver),
      executor_(std::move(executor)),
      limits_(limits) {}

std::unique_ptr<exampleWSServer> NewexampleWSServer(std::shared_ptr<RemovalQueue> removeChan,
                                                    WSServer& wsserver,
                                                    asio::any_io_executor executor,
                                                    const Limits& limits) {
  auto registry =
      std::make_unique<exampleWSServer>(std::move(removeChan), wsserver, executor, limits);
  asio::co_spawn(executor, registry->Housekeeping(), [](std::exception_ptr failure) {
    if (!failure) return;  // the removal queue was closed: the process is stopping
    Log("housekeeping failed, no id could be released any more: " + ExceptionText(failure));
    FlushOutput();
    std::_Exit(1);
  });
  return registry;
}

// The lines of the choice are written inside the step, before "I" is handed
// out, so that they are on their streams before the client can see the id.
WebRTCPeer exampleWSServer::registerLocked(std::shared_ptr<WSPeer> peer) {
  IdChoice choice = ChooseId(peers_, [this] { return wsserver_.GetPeercount(); });
  WriteLines(choice.lines);
  setLocked(choice.id, peer);
  peer->AnswerDetached(IdMessage(choice.id));
  return WebRTCPeer{choice.id, std::move(peer)};
}

// The joiner hears of every other entry, even one whose connection has closed
// and waits for its removal; only open connections hear of the joiner.
void exampleWSServer::introduceLocked(const WebRTCPeer& joined) {
  for (const auto& [id, ws] : peers_) {
    if (id == joined.id) continue;
    if (ws->open()) ws->AnswerDetached(Notification(joined.id));
    joined.ws->AnswerDetached(Notification(id));
  }
}

WebRTCPeer exampleWSServer::registerAndIntroduce(std::shared_ptr<WSPeer> peer) {
  std::lock_guard lock(mutex_);
  WebRTCPeer joined = registerLocked(std::move(peer));
  introduceLocked(joined);
  return joined;
}

// Every "J" registers the connection again; the bound keeps one connection
// from growing the table, and what each join sends, without limit.
Error exampleWSServer::roomForAnotherId(const WSPeer& peer) const {
  std::lock_guard lock(mutex_);
  auto ids = ids_of_.find(peer.uuid());
  const std::size_t held = ids == ids_of_.end() ? 0 : ids->second.size();
  if (held < limits_.max_ids_per_connection) return {};
  return Error::Make("join refused: \"" + peer.uuid_text() + "\" already holds " +
                     std::to_string(held) + " network ids");
}

void exampleWSServer::setLocked(std::int64_t id, std::shared_ptr<WSPeer> ws) {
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

void exampleWSServer::eraseLocked(IdTable::iterator entry) {
  auto ids = ids_of_.find(entry->second->uuid());
  ids->second.erase(entry->first);
  if (ids->second.empty()) ids_of_.erase(ids);
  peers_.erase(entry);
  CountDown(Metric::network_ids_held);
}

void exampleWSServer::broadcastLocked(const WSMsg& msg) const {
  for (const auto& [id, ws] : peers_) {
    if (ws->open()) ws->AnswerDetached(msg);
  }
}

bool exampleWSServer::unregisterLocked(const WebRTCPeer& entry) {
  auto found = peers_.find(entry.id);
  // An id taken over by another connection in the meantime is no longer this entry's.
  if (found == peers_.end() || found->second != entry.ws) {
    Log("peer already gone");
    return false;
  }
  eraseLocked(found);
  Log("removed peer:  " + std::to_string(entry.id));
  broadcastLocked(Departure(entry.id));
  return true;
}

void exampleWSServer::releaseClosed(const std::vector<std::shared_ptr<WSPeer>>& closed) {
  bool released_id1 = false;
  {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<WSPeer>& peer : closed) {
      auto ids = ids_of_.find(peer->uuid());
      if (ids == ids_of_.end()) {
        Log("peer pointer already gone");
        continue;
      }
      // A connection that joined more than once holds several ids: release them all.
      const std::vector<std::int64_t> held(ids->second.begin(), ids->second.end());
      for (std::int64_t id : held) {
        if (unregisterLocked(WebRTCPeer{id, peer}) && id == 1) released_id1 = true;
      }
    }
  }
  if (released_id1) startReassign();
}

void exampleWSServer::startReassign() {
  asio::co_spawn(executor_, reassign_id1(), [](std::exception_ptr failure) {
    if (failure) Log("moving a client onto id 1 failed: " + ExceptionText(failure));
  });
}

// The move is one step: the mover's old id is released ("D" to the others)
// and id 1 registered for it ("I"), with no join or removal in between.
asio::awaitable<void> exampleWSServer::reassign_id1() {
  std::lock_guard lock(mutex_);
  if (peers_.empty() || peers_.begin()->first == 1) co_return;
  auto chosen =
      std::find_if(peers_.begin(), peers_.end(), [](const auto& e) { return e.second->open(); });
  if (chosen == peers_.end()) co_return;  // nobody left to move: id 1 stays free
  const WebRTCPeer moved{chosen->first, chosen->second};
  unregisterLocked(moved);
  registerLocked(moved.ws);
}

std::optional<WebRTCPeer> exampleWSServer::getWebRTCPeerFromWSPeerLocked(const WSPeer& peer) const {
  auto ids = ids_of_.find(peer.uuid());
  if (ids == ids_of_.end()) return std::nullopt;
  std::int64_t first = *ids->second.begin();
  return WebRTCPeer{first, peers_.at(first)};
}

RelayRoute exampleWSServer::Route(std::int64_t id, const WSPeer& sender, WSMsg& relay,
                                  BudgetCharge& charge) {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(id);
  if (found == peers_.end()) return RelayRoute::Of(RelayRoute::no_target);
  std::optional<WebRTCPeer> own = getWebRTCPeerFromWSPeerLocked(sender);
  if (!own) return RelayRoute::Of(RelayRoute::no_sender_id);
  relay.ID = own->id;
  return PlaceRelay(*found->second, relay, charge, sender.executor());
}

asio::awaitable<Error> exampleWSServer::Join(std::shared_ptr<WSPeer> peer) {
  registerAndIntroduce(std::move(peer));
  co_return Error{};
}

asio::awaitable<Error> exampleWSServer::Forward(std::int64_t, const RemoteRelay&, WSMsg) {
  co_return Error::Make("no other node in a single process");
}

asio::awaitable<void> exampleWSServer::Housekeeping() {
  const std::size_t batch_size = std::max<std::size_t>(1, limits_.removal_queue_capacity);
  std::vector<std::shared_ptr<WSPeer>> closed;
  for (;;) {
    closed.clear();
    if (co_await removeChan_->PopSome(closed, batch_size) == 0) co_return;
    releaseClosed(closed);
  }
}

}  // namespace switchboard
