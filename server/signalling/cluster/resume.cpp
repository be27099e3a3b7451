#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <set>

#include "common/log.hpp"
#include "common/spawn.hpp"
#include "signalling/cluster/cluster_lobby.hpp"
#include "signalling/cluster/replies.hpp"
#include "signalling/cluster/scripts.hpp"

namespace switchboard {

// A node that lost its Redis while its lease holds: it keeps its sessions,
// reconnects, says what its live connections hold, and tells its clients
// what changed once the other nodes are back (see docs/cluster.md, "Losing
// Redis and coming back"). Part of ClusterLobby; on its Redis executor.

using namespace std::chrono_literals;

// Posted, like GoOut: the connections are not torn down inside their own
// callbacks. The lease keeps running from the last acknowledged beat; a
// node that cannot be back before it lapses goes out as before.
void ClusterLobby::LoseRedis(std::uint64_t generation, std::string reason) {
  asio::post(redis_executor_, [this, generation, reason = std::move(reason)] {
    if (generation != generation_ || resuming_ || !available_) return;
    const Lease::Clock::time_point now = Lease::Clock::now();
    if (!lease_.Holds(now)) return GoOut(generation, reason + "; this node's lease has lapsed");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lease_.until() - now);
    Log("cluster: " + reason + "; keeping every session while this node's lease holds (" +
        std::to_string(left.count()) + " ms more) and reconnecting");
    resuming_ = true;
    ++generation_;
    Disconnect();
    Freeze();
    for (auto& [room, channels] : std::exchange(channels_, {})) {
      for (const std::shared_ptr<Signal>& waiting : channels.waiting) waiting->Fire();
    }
    FireWaiters({}, true);
    asio::co_spawn(redis_executor_, Resume(generation_), LogEscaped("cluster resume"));
    asio::co_spawn(redis_executor_, WatchLease(generation_), LogEscaped("cluster lease"));
  });
}

// The clients were last told the views as they are now; a second loss before
// they were told of the first one's changes keeps what they were told then.
void ClusterLobby::Freeze() {
  holding_ = true;
  held_.clear();
  std::lock_guard lock(mutex_);
  if (deferring_) return;
  told_.clear();
  told_.emplace(std::string(kDefaultRoom), view_.table());
  for (const auto& [room, entry] : rooms_) told_.emplace(room, entry.view.table());
  deferring_ = true;
}

asio::awaitable<void> ClusterLobby::WatchLease(std::uint64_t generation) {
  Timer timer(redis_executor_);
  while (generation == generation_ && resuming_) {
    const Lease::Clock::time_point now = Lease::Clock::now();
    if (!lease_.Holds(now)) {
      GoOut(generation, "redis could not be reached again within this node's lease");
      co_return;
    }
    timer.expires_at(std::min(lease_.until(), now + 50ms));
    co_await timer.async_wait();
  }
}

// Through sentinels each attempt asks them for the master again.
asio::awaitable<void> ClusterLobby::Resume(std::uint64_t generation) {
  auto delay = 50ms;
  Timer timer(redis_executor_);
  std::string told;  // the last reason logged: a reason is logged once in a row
  for (;;) {
    timer.expires_after(delay);
    co_await timer.async_wait();
    if (generation != generation_ || !resuming_) co_return;
    Error e = co_await ResumeOnce(generation);
    if (generation != generation_ || !resuming_ || !e) co_return;
    Disconnect();
    if (e.text() != told) Log("cluster: redis still unusable: " + e.text());
    told = e.text();
    delay = std::min<std::chrono::milliseconds>(delay * 2, 250ms);
  }
}

// Subscribed first, so that no event after the resume's snapshot is missed;
// what arrives meanwhile is held and applied after the snapshots.
asio::awaitable<Error> ClusterLobby::ResumeOnce(std::uint64_t generation) {
  held_.clear();
  if (Error e = co_await Connect()) co_return e;
  if (Error e = co_await LoadScripts()) co_return e;
  std::vector<std::string> rooms;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [room, entry] : rooms_) rooms.push_back(room);
  }
  std::vector<std::string> channels{std::string(kLobbyChannel), RelayChannel(node_)};
  for (const std::string& room : rooms) channels.push_back(RoomLobbyChannel(room));
  if (!subscriber_) co_return Error::Make("no answer from redis");
  Error subscribed = co_await subscriber_->Subscribe(
      std::move(channels), [this, generation](std::string_view channel, std::string_view message) {
        OnMessage(generation, channel, message);
      });
  if (subscribed) co_return subscribed;
  if (generation != generation_) co_return Error{};
  const Lease::Clock::time_point sent = Lease::Clock::now();
  RedisReply r = co_await Run(resume, ResumeArgs(rooms));
  if (generation != generation_) co_return Error{};
  if (r.kind == RedisReply::array && r.elements.size() == 1 && r.elements[0].str == "lost") {
    GoOut(generation, "redis is back, but this node was counted out of the lobby meanwhile");
    co_return Error{};
  }
  if (r.failed() || r.elements.size() != 5 || r.elements[2].elements.size() != rooms.size() + 1)
    co_return Error::Make("resuming failed: " + r.describe());
  if (!commands_ || !subscriber_ || !commands_->Connected() || !subscriber_->Connected())
    co_return Error::Make("lost the connection to redis");
  if (!lease_.Holds(Lease::Clock::now())) {
    GoOut(generation, "redis is back, but this node's lease lapsed meanwhile");
    co_return Error{};
  }
  lease_.Renewed(sent);
  ApplyResume(rooms, r);
  co_return Error{};
}

// Per room (the default room first): what this node's live connections hold,
// as its view has them. Then the other nodes the clients know of.
std::vector<std::string> ClusterLobby::ResumeArgs(const std::vector<std::string>& rooms) {
  std::vector<std::string> args{node_, std::to_string(limits_.cluster_heartbeat_ttl.count()),
                                epoch_, std::to_string(rooms.size() + 1)};
  std::set<std::string> others;
  std::lock_guard lock(mutex_);
  auto claim = [&](const std::string& room, const LobbyView& view) {
    args.push_back(RoomKeyPrefix(room));
    args.push_back(OpenCountIn(room));
    std::vector<std::string> pairs;
    std::set<std::int64_t> avoid;
    for (const auto& [id, holder] : view.table()) {
      if (holder.node != node_) {
        others.insert(holder.node);
        avoid.insert(id);
      } else if (local_.contains(holder.token)) {
        pairs.push_back(std::to_string(id));
        pairs.push_back(holder.token);
      }
    }
    if (auto told = told_.find(room); told != told_.end()) {
      for (const auto& [id, holder] : told->second) {
        if (holder.node != node_) avoid.insert(id);
      }
    }
    args.push_back(std::to_string(pairs.size() / 2));
    args.insert(args.end(), pairs.begin(), pairs.end());
    args.push_back(std::to_string(avoid.size()));
    for (std::int64_t id : avoid) args.push_back(std::to_string(id));
  };
  claim(std::string(kDefaultRoom), view_);
  for (const std::string& room : rooms) claim(room, rooms_.at(room).view);
  for (const auto& [room, table] : told_) {
    for (const auto& [id, holder] : table) {
      if (holder.node != node_) others.insert(holder.node);
    }
  }
  args.insert(args.end(), others.begin(), others.end());
  return args;
}

void ClusterLobby::ApplyResume(const std::vector<std::string>& rooms, const RedisReply& reply) {
  epoch_ = reply.elements[0].str;
  const std::int64_t lost_data = NumberIn(reply.elements[1]);  // 1: emptied, 2: older
  settled_at_ = Clock::now() + std::chrono::milliseconds(NumberIn(reply.elements[4]));
  const std::vector<RedisReply>& snapshots = reply.elements[2].elements;
  std::map<std::string, std::string> watched;
  const std::vector<RedisReply>& others = reply.elements[3].elements;
  for (std::size_t i = 0; i + 1 < others.size(); i += 2) watched[others[i].str] = others[i + 1].str;
  std::size_t moved = 0;
  {
    std::lock_guard lock(mutex_);
    auto moves = [&](const std::string& room, const RedisReply& snapshot) {
      const std::vector<RedisReply>& m = snapshot.elements[2].elements;
      for (std::size_t i = 0; i + 2 < m.size(); i += 3, ++moved) {
        Log("cluster: id " + m[i + 1].str +
            (room == kDefaultRoom ? "" : " of room \"" + room + "\"") +
            " was another connection's when this node came back; its holder here takes id " +
            m[i + 2].str);
      }
    };
    const RedisReply& first = snapshots[0];
    view_.Reset(node_, NumberIn(first.elements[0]), TableFrom(first.elements[1]));
    moves(std::string(kDefaultRoom), first);
    for (std::size_t i = 0; i < rooms.size(); ++i) {
      const RedisReply& snapshot = snapshots[i + 1];
      RoomView& entry = rooms_.at(rooms[i]);
      const std::int64_t seq = NumberIn(snapshot.elements[0]);
      entry.view.ResetRoom(node_, rooms[i], seq, seq, TableFrom(snapshot.elements[1]));
      entry.synced = true;
      entry.early.clear();
      moves(rooms[i], snapshot);
    }
    // The windows go on counting where they were: the receivers' numbers,
    // which their acknowledgements carry, go on from there too, and a later
    // acknowledgement covers what was lost on the way. A sender waiting for
    // room looks again.
    for (auto& [token, window] : windows_) {
      if (window.waiting) std::exchange(window.waiting, nullptr)->Wake();
    }
  }
  synced_ = true;
  early_.clear();
  // What came from each sender is remembered, so that a gap in its numbers
  // (relays lost with the connection) is seen; what still waits in a queue
  // here stays counted as waiting, and is told as taken once it is.
  acks_at_ = Clock::time_point::max();
  acks_soon_ = false;
  ack_timer_.cancel();
  for (const std::string& room : rooms) channels_[room].confirmed = true;
  resuming_ = false;
  holding_ = false;
  Log("cluster: redis is back; resumed in the lobby as node " + node_ +
      (lost_data == 1   ? " (redis had lost the lobby's data: this node's ids are held again)"
       : lost_data == 2 ? " (redis came back with older data: this node's ids are held again)"
                        : "") +
      ", every session kept" +
      (moved > 0 ? "; " + std::to_string(moved) + " of its connections took other ids" : ""));
  const std::uint64_t generation = generation_;
  for (auto& [channel, message] : std::exchange(held_, {}))
    OnMessage(generation, channel, std::move(message));
  if (generation != generation_) return;
  // Acknowledgements either way may have been lost with the connection.
  RetellAcks(nullptr);
  AskForAcks(nullptr);
  PollSenders();
  StartHeartbeat();
  for (const std::string& room : rooms) LeaveRoomLater(room);
  asio::co_spawn(
      redis_executor_,
      AwaitOthers(generation, std::move(watched), Clock::now() + limits_.cluster_heartbeat_ttl),
      LogEscaped("cluster resume"));
}

// A node that has renewed its heartbeat on this Redis since this node's
// resume is on it and has said what it holds; one that has not by then is
// gone (its lease has lapsed), and the clients are told so.
asio::awaitable<void> ClusterLobby::AwaitOthers(std::uint64_t generation,
                                                std::map<std::string, std::string> watched,
                                                Clock::time_point until) {
  Timer timer(redis_executor_);
  while (!watched.empty() && Clock::now() < until) {
    timer.expires_after(std::min<Clock::duration>(100ms, until - Clock::now()));
    co_await timer.async_wait();
    if (generation != generation_) co_return;  // lost again: the next resume waits again
    if (!commands_) continue;
    std::vector<std::string> get{"MGET"};
    for (const auto& [node, value] : watched) get.push_back("sb:alive:" + node);
    RedisReply r = co_await commands_->Command(std::move(get));
    if (generation != generation_) co_return;
    if (r.kind != RedisReply::array || r.elements.size() != watched.size()) continue;
    auto entry = watched.begin();
    for (const RedisReply& now : r.elements) {
      const bool back = now.kind == RedisReply::text && now.str != entry->second;
      entry = back ? watched.erase(entry) : std::next(entry);
    }
  }
  if (generation != generation_) co_return;
  if (!watched.empty()) {
    std::string names;
    for (const auto& [node, value] : watched) names += (names.empty() ? "" : ", ") + node;
    Log("cluster: node(s) " + names + " did not come back within " +
        std::to_string(limits_.cluster_heartbeat_ttl.count()) + " ms of this node's resume");
  }
  Unfreeze();
}

// Per connection of this node: "D" for each id that is gone or changed hands
// since it was last told, its new id ("I") if it changed, then "N" for each
// one it has not been told of; its own ids are not its peers. As for the
// move onto id 1: the mover hears "D" of the id it takes, then "I".
void ClusterLobby::Unfreeze() {
  std::size_t departures = 0, arrivals = 0, changed = 0;
  {
    std::lock_guard lock(mutex_);
    if (!deferring_) return;
    auto tell = [&](const std::string& room, const LobbyView& view) {
      auto before = told_.find(room);
      if (before == told_.end()) return;
      const std::map<std::int64_t, Holder>& was = before->second;
      const std::map<std::int64_t, Holder>& now = view.table();
      std::set<std::string> tokens;
      for (const auto& [id, holder] : now) {
        if (holder.node == node_) tokens.insert(holder.token);
      }
      for (const std::string& token : tokens) {
        auto peer = local_.find(token);
        if (peer == local_.end() || !peer->second->open()) continue;
        const Holder self{node_, token};
        std::optional<std::int64_t> had;
        for (const auto& [id, holder] : was) {
          if (holder == self) {
            had = id;
            break;
          }
        }
        for (const auto& [id, holder] : was) {
          auto still = now.find(id);
          if (holder == self || (still != now.end() && still->second == holder)) continue;
          peer->second->SendDetached(Departure(id));
          ++departures;
        }
        const std::optional<std::int64_t> has = view.LowestIdOf(token);
        if (has && has != had) {
          peer->second->SendDetached(IdMessage(*has));
          ++changed;
        }
        for (const auto& [id, holder] : now) {
          auto known = was.find(id);
          if (holder == self || (known != was.end() && known->second == holder)) continue;
          peer->second->SendDetached(Notification(id));
          ++arrivals;
        }
      }
    };
    tell(std::string(kDefaultRoom), view_);
    for (const auto& [room, entry] : rooms_) tell(room, entry.view);
    told_.clear();
    deferring_ = false;
  }
  Log("cluster: the lobby is in step again after the resume: " + std::to_string(changed) +
      " new ids, " + std::to_string(departures) + " departures and " + std::to_string(arrivals) +
      " arrivals told to this node's clients");
}

bool ClusterLobby::ToldHolds(std::string_view room, std::int64_t id, const Holder& holder) const {
  if (!deferring_) return true;
  auto table = told_.find(room);
  if (table == told_.end()) return true;
  auto told = table->second.find(id);
  return told != table->second.end() && told->second == holder;
}

// Stamped with the lowest id it holds, which is the lowest it was told of.
bool ClusterLobby::ToldAsStamped(const std::string& room, const Holder& holder,
                                 std::int64_t stamp) const {
  if (!deferring_) return true;
  auto table = told_.find(room);
  if (table == told_.end()) return true;
  for (const auto& [id, told] : table->second) {
    if (told == holder) return id == stamp;
  }
  return false;
}

// Joins wait for the node to be back and in step, and for the lobby to
// settle after Redis lost its data: at most a heartbeat's life.
asio::awaitable<Error> ClusterLobby::InStep() {
  auto waiting = [this] { return resuming_ || deferring_ || Clock::now() < settled_at_; };
  if (!waiting()) co_return Error{};
  const Clock::time_point until = Clock::now() + limits_.cluster_heartbeat_ttl;
  Timer timer(redis_executor_);
  while (waiting() && available_ && Clock::now() < until) {
    timer.expires_after(50ms);
    co_await timer.async_wait();
  }
  if (!available_) co_return Unreachable();
  if (waiting()) co_return Error::Make("the lobby's redis is failing over: no join for now");
  co_return Error{};
}

}  // namespace switchboard
