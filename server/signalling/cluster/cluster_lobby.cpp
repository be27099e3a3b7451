#include "signalling/cluster/cluster_lobby.hpp"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <limits>
#include <random>

#include "common/counters.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "signalling/cluster/heartbeat.hpp"
#include "signalling/cluster/replies.hpp"
#include "signalling/cluster/scripts.hpp"
#include "signalling/cluster/sentinel.hpp"

namespace switchboard {
namespace {

using namespace std::chrono_literals;

std::string RandomHex() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  std::uint64_t bits = generator();
  for (int i = 0; i < 16; ++i, bits >>= 4) out += kDigits[bits & 15];
  return out;
}

const std::string& ScriptText(int script) {
  switch (script) {
    case 0:
      return LobbyScripts::Hello();
    case 1:
      return LobbyScripts::Join();
    case 2:
      return LobbyScripts::Release();
    case 3:
      return LobbyScripts::Beat();
    case 4:
      return LobbyScripts::Reap();
    default:
      return LobbyScripts::Resume();
  }
}

}  // namespace

ClusterLobby::ClusterLobby(RedisUrl url, std::string shown_url,
                           std::shared_ptr<ClosedPeerQueue> closed_peers, Endpoint& endpoint,
                           asio::any_io_executor executor, const Limits& limits,
                           RoomFilter serves_room)
    : Lobby(std::move(closed_peers), limits),
      url_(std::move(url)),
      shown_url_(std::move(shown_url)),
      serves_room_(std::move(serves_room)),
      endpoint_(endpoint),
      redis_executor_(std::move(executor)),
      lease_(limits.cluster_heartbeat_ttl, limits.cluster_lease_margin),
      ack_timer_(redis_executor_),
      sweep_timer_(redis_executor_) {}

std::string ClusterLobby::OpenCount() const { return OpenCountIn(std::string(kDefaultRoom)); }

std::string ClusterLobby::OpenCountIn(const std::string& room) const {
  return std::to_string(endpoint_.OpenSessionCountIn(room));
}

LobbyView* ClusterLobby::ViewLocked(std::string_view room) {
  if (room == kDefaultRoom) return &view_;
  auto found = rooms_.find(room);
  return found == rooms_.end() ? nullptr : &found->second.view;
}

const LobbyView* ClusterLobby::ViewLocked(std::string_view room) const {
  if (room == kDefaultRoom) return &view_;
  auto found = rooms_.find(room);
  return found == rooms_.end() ? nullptr : &found->second.view;
}

asio::awaitable<Error> ClusterLobby::Start() {
  co_return co_await asio::co_spawn(redis_executor_, StartHere(), asio::use_awaitable);
}

asio::awaitable<Error> ClusterLobby::StartHere() {
  if (Error e = co_await Enter()) {
    Disconnect();
    co_return Error::Make("redis at " + shown_url_ + " unusable: " + e.text());
  }
  Log("cluster: joined the lobby at " + shown_url_ + " as node " + node_);
  co_return Error{};
}

// One membership: both connections, the scripts, the subscription, then
// the node's registration with a snapshot of the table. Subscribing first
// means no event after the snapshot can be missed. Each step waits on Redis
// for at most cluster_command_timeout.
asio::awaitable<Error> ClusterLobby::Enter() {
  ++generation_;
  synced_ = false;
  early_.clear();
  channels_.clear();
  if (Error e = co_await Connect()) co_return e;
  if (Error e = co_await LoadScripts()) co_return e;
  node_ = RandomHex();
  const std::uint64_t generation = generation_;
  std::vector<std::string> channels{std::string(kLobbyChannel), RelayChannel(node_)};
  if (!subscriber_) co_return Error::Make("no answer from redis");
  Error subscribed = co_await subscriber_->Subscribe(
      std::move(channels), [this, generation](std::string_view channel, std::string_view message) {
        OnMessage(generation, channel, message);
      });
  if (subscribed) co_return subscribed;
  if (Error e = co_await Greet()) co_return e;
  // A connection lost during these steps was not reported (see Connect()).
  if (!commands_ || !subscriber_ || !commands_->Connected() || !subscriber_->Connected())
    co_return Error::Make("lost the connection to redis");
  available_ = true;
  StartHeartbeat();
  co_return Error{};
}

asio::awaitable<Error> ClusterLobby::Connect() {
  const std::uint64_t generation = generation_;
  // While the node is still entering, a loss fails the step that waits on
  // the connection, or the check at the end of Enter(): counting the node
  // out from here would start a second rejoin beside the one under way.
  auto lost = [this, generation](const std::string& why) {
    if (!available_) return;
    LoseRedis(generation, "lost the connection to redis: " + why);
  };
  // Through sentinels, the master is looked up again on every entry, so a
  // node that lost its master finds the one promoted since.
  auto found = co_await FindMaster(redis_executor_, url_, limits_.cluster_command_timeout,
                                   answering_sentinel_);
  if (auto* e = std::get_if<Error>(&found)) co_return std::move(*e);
  const RedisUrl& master = std::get<RedisUrl>(found);
  if (!url_.sentinels.empty())
    Log("cluster: master \"" + url_.master + "\" at " + master.host + ":" +
        std::to_string(master.port) + ", as its sentinels say");
  auto [e1, commands] = co_await RedisConnection::Open(redis_executor_, master,
                                                       limits_.cluster_command_timeout, lost);
  if (e1) co_return e1;
  auto [e2, subscriber] = co_await RedisConnection::Open(redis_executor_, master,
                                                         limits_.cluster_command_timeout, lost);
  if (e2) co_return e2;
  commands_ = std::move(commands);
  subscriber_ = std::move(subscriber);
  master_ = HostPort{master.host, master.port};
  if (!url_.sentinels.empty() && watched_generation_ != generation) {
    watched_generation_ = generation;
    asio::co_spawn(redis_executor_, WatchMaster(generation), LogEscaped("cluster master watch"));
  }
  co_return Error{};
}

asio::awaitable<void> ClusterLobby::WatchMaster(std::uint64_t generation) {
  Timer timer(redis_executor_);
  for (std::size_t which = 0; generation == generation_; ++which) {
    timer.expires_after(limits_.cluster_heartbeat_interval / 2);
    co_await timer.async_wait();
    if (generation != generation_ || resuming_ || !available_ || !commands_) continue;
    auto answer =
        co_await AskOneSentinel(redis_executor_, url_, which, limits_.cluster_command_timeout);
    const RedisUrl* said = std::get_if<RedisUrl>(&answer);
    if (!said || generation != generation_) continue;
    const HostPort named{said->host, said->port};
    if (named == master_) continue;
    const std::string now = named.host + ":" + std::to_string(named.port);
    const std::string was = master_.host + ":" + std::to_string(master_.port);
    LoseRedis(generation,
              "the sentinels name " + now + " as master \"" + url_.master + "\" now, not " + was);
  }
}

asio::awaitable<Error> ClusterLobby::LoadScripts() {
  for (int i = 0; i < script_count; ++i) {
    if (!commands_) co_return Error::Make("no answer from redis");
    std::vector<std::string> load{"SCRIPT", "LOAD", ScriptText(i)};
    RedisReply sha = co_await commands_->Command(std::move(load));
    if (sha.failed()) co_return Error::Make("SCRIPT LOAD failed: " + sha.describe());
    shas_[i] = sha.str;
  }
  co_return Error{};
}

asio::awaitable<Error> ClusterLobby::Greet() {
  std::vector<std::string> args{node_, std::to_string(limits_.cluster_heartbeat_ttl.count()),
                                RandomHex(), OpenCount(), epoch_};
  const Lease::Clock::time_point sent = Lease::Clock::now();
  RedisReply reply = co_await Run(hello, std::move(args));
  if (reply.failed() || reply.elements.size() != 4)
    co_return Error::Make("registering the node failed: " + reply.describe());
  epoch_ = reply.elements[0].str;
  Settle(sent, std::chrono::milliseconds(NumberIn(reply.elements[3])));
  {
    std::lock_guard lock(mutex_);
    view_.Reset(node_, NumberIn(reply.elements[1]), TableFrom(reply.elements[2]));
    local_.clear();
    windows_.clear();
    awaiting_.clear();
    shares_.clear();  // its waiting senders look again within their wait's limit
    CountUp(Metric::rooms_open, -static_cast<std::int64_t>(rooms_.size()));
    rooms_.clear();
    rooms_served_ = 0;
    local_in_room_.clear();
    told_.clear();
    deferring_ = false;
  }
  inbound_.clear();
  ++inbound_generation_;
  acks_due_.clear();
  fenced_logged_.clear();
  acks_at_ = Clock::time_point::max();
  acks_soon_ = false;
  synced_ = true;
  for (const LobbyEvent& event : std::exchange(early_, {}))
    ApplyEvent(std::string(kDefaultRoom), event);
  co_return Error{};
}

asio::awaitable<RedisReply> ClusterLobby::Run(Script script, std::vector<std::string> args) {
  if (!commands_) co_return RedisReply{};
  std::vector<std::string> head{"EVALSHA", shas_[script], "0"};
  args.insert(args.begin(), head.begin(), head.end());
  co_return co_await commands_->Command(std::move(args));
}

// The lease runs from the hello's sending. After Redis lost the lobby's data,
// nodes that have not noticed yet may still serve the ids they held until
// their leases lapse: the hello says how long that can be, and until then
// this node takes no upgrade and no join.
void ClusterLobby::Settle(Lease::Clock::time_point sent, std::chrono::milliseconds settling) {
  lease_.Begin(sent, Lease::Clock::now() + settling);
  if (settling.count() > 0)
    Log("cluster: redis lost the lobby's data; taking no joins for " +
        std::to_string(settling.count()) + " ms, until every session from before has ended");
}

// Coroutines here are members, never capturing lambdas: a lambda's captures
// live in its closure, which is gone before the coroutine first runs.
asio::awaitable<BeatResult> ClusterLobby::BeatOnce() {
  ReclaimOverdue();
  std::vector<std::string> args{node_, std::to_string(limits_.cluster_heartbeat_ttl.count()),
                                epoch_, OpenCount(), std::to_string(view_.seq())};
  RedisReply r = co_await Run(beat, std::move(args));
  if (r.str == "ok" && !r.failed()) co_return BeatResult::ok;
  if (r.str == "lost" && !r.failed()) co_return BeatResult::lost;
  if ((r.str == "emptied" || r.str == "behind") && !r.failed()) co_return BeatResult::resync;
  if (r.kind == RedisReply::error) Log("cluster: heartbeat failed: " + r.describe());
  co_return BeatResult::no_answer;
}

asio::awaitable<void> ClusterLobby::ReleaseOrphan(std::string token, std::string room) {
  std::vector<std::string> args{node_, OpenCountIn(room)};
  if (room != kDefaultRoom) args.push_back(RoomKeyPrefix(room));
  args.push_back(std::move(token));
  (void)co_await Run(release, std::move(args));
}

void ClusterLobby::StartHeartbeat() {
  const std::uint64_t generation = generation_;
  HeartbeatPlan plan{
      limits_.cluster_heartbeat_interval,
      &lease_,
      [this](std::function<void(BeatResult)> done) {
        asio::co_spawn(redis_executor_, BeatOnce(),
                       [done](std::exception_ptr, BeatResult result) { done(result); });
      },
      [this, generation] { return generation == generation_; },
      [this, generation](std::string reason) { GoOut(generation, std::move(reason)); },
      [this, generation](std::string reason) { LoseRedis(generation, std::move(reason)); },
  };
  asio::co_spawn(redis_executor_, RunHeartbeat(std::move(plan)), LogEscaped("heartbeat"));
}

// The teardown is posted, so that connections are never torn down inside
// their own callbacks; the lease ends at once, so that no handler acts meanwhile.
void ClusterLobby::GoOut(std::uint64_t generation, std::string reason) {
  if (generation == generation_) lease_.End();
  asio::post(redis_executor_, [this, generation, reason = std::move(reason)] {
    if (generation != generation_) return;
    lease_.End();
    Log("cluster: " + reason + "; ending every session (1011) and refusing upgrades (503)" +
        " until redis is back");
    available_ = false;
    resuming_ = false;
    holding_ = false;
    held_.clear();
    ++generation_;
    synced_ = false;
    Disconnect();
    {
      std::lock_guard lock(mutex_);
      told_.clear();
      deferring_ = false;
      view_.Clear();
      local_.clear();
      CountUp(Metric::rooms_open, -static_cast<std::int64_t>(rooms_.size()));
      rooms_.clear();
      rooms_served_ = 0;
      local_in_room_.clear();
    }
    for (auto& [room, channels] : std::exchange(channels_, {})) {
      for (const std::shared_ptr<Signal>& waiting : channels.waiting) waiting->Fire();
    }
    FireWaiters({}, true);
    endpoint_.EndSessions(1011, serves_room_);
    asio::co_spawn(redis_executor_, Rejoin(node_), LogEscaped("cluster rejoin"));
  });
}

void ClusterLobby::Disconnect() {
  commands_.reset();
  subscriber_.reset();
}

// Back as a new node: the old one's ids, if Redis still has them, are
// released right away rather than when its heartbeat runs out.
// Through sentinels it asks more often: they answer at once with the master
// they promote, and a fail-over takes a few seconds.
asio::awaitable<void> ClusterLobby::Rejoin(std::string old_node) {
  auto delay = 100ms;
  const std::chrono::milliseconds longest = url_.sentinels.empty() ? 2s : 250ms;
  Timer timer(redis_executor_);
  for (;;) {
    timer.expires_after(delay);
    co_await timer.async_wait();
    Error e = co_await Enter();
    if (!e) break;
    Disconnect();
    Log("cluster: redis still unusable: " + e.text());
    delay = std::min<std::chrono::milliseconds>(delay * 2, longest);
  }
  Log("cluster: redis is back; rejoined the lobby as node " + node_);
  std::vector<std::string> args{std::move(old_node), node_};
  (void)co_await Run(reap, std::move(args));
}

asio::awaitable<void> ClusterLobby::Leave() {
  co_await asio::co_spawn(redis_executor_, LeaveHere(), asio::use_awaitable);
}

asio::awaitable<void> ClusterLobby::ReleaseBatch(std::vector<std::shared_ptr<Peer>> closed) {
  co_await asio::co_spawn(redis_executor_, ReleaseClosed(closed), asio::use_awaitable);
}

asio::awaitable<void> ClusterLobby::LeaveHere() {
  if (!available_) co_return;
  available_ = false;
  lease_.End();
  ++generation_;
  std::vector<std::string> args{node_, node_};
  RedisReply r = co_await Run(reap, std::move(args));
  Log(r.failed() ? "cluster: leaving the lobby failed: " + r.describe()
                 : "cluster: left the lobby, every id of this node released");
  Disconnect();
}

// ------------------------------------------------------------------ the handlers' side

std::size_t ClusterLobby::IdsHeldBy(const Peer& peer) const {
  std::lock_guard lock(mutex_);
  const LobbyView* view = ViewLocked(peer.room());
  return view ? view->IdsOf(peer.uuid_text()).size() : 0;
}

// The room's members as this node's view has them; the rooms, those this node serves.
Error ClusterLobby::RoomAdmits(const Peer& peer) const {
  std::lock_guard lock(mutex_);
  return RoomAdmitsLocked(peer.room());
}

// The joins under way on this node count as members already, and their new
// rooms as open: joins that arrive together cannot all pass a check made
// before any of them is applied to the view.
Error ClusterLobby::RoomAdmitsLocked(const std::string& room) const {
  // A room counts while this node serves it, and from its first join under
  // way; only those joins are walked (a few), never every room served. A room
  // whose last member left still counts until its channels go (a heartbeat
  // interval later).
  std::size_t served =
      rooms_.size() + (view_.size() > 0 ? 1 : 0) + (rooms_elsewhere_ ? rooms_elsewhere_() : 0);
  for (const auto& [name, tokens] : joining_) {
    const bool counted = name == kDefaultRoom ? view_.size() > 0 : rooms_.contains(name);
    served += counted ? 0 : 1;
  }
  const LobbyView* view = ViewLocked(room);
  std::size_t members = view ? view->size() : 0;
  // A join whose event is applied is in the view already, though still under way.
  if (auto under_way = joining_.find(room); under_way != joining_.end()) {
    for (const std::string& token : under_way->second)
      members += view && view->LowestIdOf(token) ? 0 : 1;
  }
  return RoomTakesMember(room, members, served, limits_);
}

Error ClusterLobby::ServingNow() {
  if (available_ && lease_.Serves(Lease::Clock::now())) return {};
  return available_ ? Error::Make("this node's lease in the lobby has lapsed: nothing done")
                    : Unreachable();
}

asio::awaitable<Error> ClusterLobby::AssignId(std::shared_ptr<Peer> peer) {
  const std::string token = peer->uuid_text();
  std::string room = peer->room();
  Error full;
  {
    std::lock_guard lock(mutex_);
    full = RoomAdmitsLocked(room);
    if (!full) {
      joining_[room].push_back(token);
      if (auto [entry, added] = local_.try_emplace(token, std::move(peer));
          added && room != kDefaultRoom)
        ++local_in_room_[room];
    }
  }
  if (full) co_return full;
  Error joined =
      co_await asio::co_spawn(redis_executor_, JoinHere(token, room), asio::use_awaitable);
  {
    std::lock_guard lock(mutex_);
    if (auto under_way = joining_.find(room); under_way != joining_.end()) {
      std::vector<std::string>& tokens = under_way->second;
      if (auto mine = std::find(tokens.begin(), tokens.end(), token); mine != tokens.end())
        tokens.erase(mine);
      if (tokens.empty()) joining_.erase(under_way);
    }
  }
  co_return joined;
}

// The join is done when its own event has been applied here: by then "I"
// and the "N" messages are handed out, and the id is in the view.
asio::awaitable<Error> ClusterLobby::JoinHere(std::string token, std::string room) {
  if (!available_) co_return Unreachable();
  if (Error e = co_await InStep()) co_return e;
  const std::uint64_t generation = generation_;
  const bool named = room != kDefaultRoom;
  std::vector<std::string> args{node_, std::move(token), OpenCountIn(room), epoch_};
  bool snapshot = false;
  if (named) {
    Error entered = co_await EnterRoom(room);
    if (generation != generation_) co_return Unreachable();
    if (entered) {
      --channels_[room].joins;
      LeaveRoomLater(room);
      co_return Error::Make("join failed in redis: the room's channels: " + entered.text());
    }
    {
      std::lock_guard lock(mutex_);
      snapshot = !rooms_[room].synced;
    }
    args.push_back(RoomKeyPrefix(room));
    args.push_back(snapshot ? "1" : "0");
  }
  RedisReply r = co_await Run(join, std::move(args));
  // Whatever became of it, the join no longer holds the room's channels.
  auto done = [this, generation, named, &room] {
    if (!named || generation != generation_) return;
    --channels_[room].joins;
    LeaveRoomLater(room);
  };
  if (r.kind == RedisReply::error && r.str.find("presumed dead") != std::string::npos)
    GoOut(generation, "redis refused a join: this node was presumed dead");
  if (r.kind == RedisReply::error && r.str.find("lobby was emptied") != std::string::npos)
    LoseRedis(generation, "redis refused a join: it lost the lobby's data");
  if (r.failed() || r.elements.size() != (snapshot ? 4u : 2u)) {
    done();
    co_return Error::Make("join failed in redis: " + r.describe());
  }
  const std::int64_t seq = NumberIn(r.elements[1]);
  // A step after the snapshot numbered as if before it: the numbers went back.
  if (!named && generation == generation_ && seq <= view_.snapshot_seq()) {
    LoseRedis(generation, "the lobby's event numbers went back (a join numbered " +
                              std::to_string(seq) + ", the snapshot was at " +
                              std::to_string(view_.snapshot_seq()) + ")");
    co_return Error::Make("join not confirmed by the lobby's events");
  }
  if (snapshot && generation == generation_) SyncRoom(room, seq, r.elements[2], r.elements[3]);
  const bool applied = co_await Applied(room, seq);
  done();
  if (!applied) co_return Error::Make("join not confirmed by the lobby's events");
  co_return Error{};
}

// The channels are subscribed before the join runs, so that its event and
// every later one of the room reach this node; a second join meanwhile waits
// for the same subscription.
asio::awaitable<Error> ClusterLobby::EnterRoom(const std::string& room) {
  const std::uint64_t generation = generation_;
  auto [entry, fresh] = channels_.try_emplace(room);
  ++entry->second.joins;
  if (entry->second.confirmed) co_return Error{};
  if (!fresh) {
    auto ready = std::make_shared<Signal>(redis_executor_);
    entry->second.waiting.push_back(ready);
    (void)co_await ready->Wait(limits_.cluster_command_timeout);
    if (generation != generation_) co_return Unreachable();
    auto again = channels_.find(room);
    if (again == channels_.end() || !again->second.confirmed)
      co_return Error::Make("not subscribed");
    co_return Error{};
  }
  {
    std::lock_guard lock(mutex_);
    if (rooms_.try_emplace(room).second) CountUp(Metric::rooms_open);
    rooms_served_ = rooms_.size();
  }
  std::vector<std::string> names{RoomLobbyChannel(room)};
  Error subscribed = Unreachable();
  if (subscriber_) subscribed = co_await subscriber_->SubscribeMore(std::move(names));
  if (generation != generation_) co_return Unreachable();
  RoomChannels& channels = channels_[room];
  channels.confirmed = !subscribed;
  for (const std::shared_ptr<Signal>& waiting : std::exchange(channels.waiting, {}))
    waiting->Fire();
  co_return subscribed;
}

// The table before this node's first join into the room, taken in the join's
// own step: events of the room that came before the join's are in it.
void ClusterLobby::SyncRoom(const std::string& room, std::int64_t seq, const RedisReply& table,
                            const RedisReply& last) {
  std::vector<LobbyEvent> early;
  {
    std::lock_guard lock(mutex_);
    auto found = rooms_.find(room);
    if (found == rooms_.end() || found->second.synced) return;
    found->second.view.ResetRoom(node_, room, seq - 1, NumberIn(last), TableFrom(table));
    found->second.synced = true;
    early = std::exchange(found->second.early, {});
  }
  for (const LobbyEvent& event : early) ApplyEvent(room, event);
}

// A room whose last member here was released keeps its channels a heartbeat
// interval longer, so that the events of that release still reach the view
// (their lines are written as they are applied), and a join right after
// finds them still there.
// The check comes a heartbeat interval after the latest call, so that the
// events of the step that called it still reach the view.
void ClusterLobby::LeaveRoomLater(const std::string& room) {
  auto entry = channels_.find(room);
  if (entry == channels_.end()) return;
  entry->second.leave_at = std::chrono::steady_clock::now() + limits_.cluster_heartbeat_interval;
  if (entry->second.leaving) return;
  entry->second.leaving = true;
  asio::co_spawn(redis_executor_, LeaveRoomAfter(room, generation_), LogEscaped("cluster room"));
}

asio::awaitable<void> ClusterLobby::LeaveRoomAfter(std::string room, std::uint64_t generation) {
  Timer timer(redis_executor_);
  for (;;) {
    auto entry = channels_.find(room);
    if (entry == channels_.end()) co_return;
    if (std::chrono::steady_clock::now() >= entry->second.leave_at) {
      entry->second.leaving = false;
      break;
    }
    timer.expires_at(entry->second.leave_at);
    co_await timer.async_wait();
    if (generation != generation_) co_return;
  }
  LeaveRoomIfIdle(room);
}

void ClusterLobby::LeaveRoomIfIdle(const std::string& room) {
  auto entry = channels_.find(room);
  if (entry == channels_.end() || entry->second.joins > 0) return;
  {
    std::lock_guard lock(mutex_);
    if (local_in_room_.contains(room)) return;
    if (rooms_.erase(room) > 0) CountDown(Metric::rooms_open);
    rooms_served_ = rooms_.size();
  }
  const bool subscribed = entry->second.confirmed;
  channels_.erase(entry);
  if (subscribed && subscriber_) subscriber_->Unsubscribe({RoomLobbyChannel(room)});
}

asio::awaitable<bool> ClusterLobby::Applied(const std::string& room, std::int64_t seq) {
  const std::uint64_t generation = generation_;
  auto applied = [&] {
    std::lock_guard lock(mutex_);
    const LobbyView* view = ViewLocked(room);
    return view && view->seq() >= seq;
  };
  if (applied()) co_return true;
  Signal done(redis_executor_);
  auto waiting = waiters_.emplace(std::make_pair(room, seq), &done);
  if (!co_await done.Wait(limits_.cluster_command_timeout)) waiters_.erase(waiting);
  co_return generation == generation_&& applied();
}

// The joins waiting for the room's events up to the view's last; every one when `all`.
void ClusterLobby::FireWaiters(const std::string& room, bool all) {
  if (all) {
    for (auto& [key, signal] : std::exchange(waiters_, {})) signal->Fire();
    return;
  }
  std::int64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    const LobbyView* view = ViewLocked(room);
    if (!view) return;
    seq = view->seq();
  }
  auto first = waiters_.lower_bound(std::make_pair(room, std::numeric_limits<std::int64_t>::min()));
  while (first != waiters_.end() && first->first.first == room && first->first.second <= seq) {
    first->second->Fire();
    first = waiters_.erase(first);
  }
}

// A holder here gets the relay in its line under the mutex, so no event
// applied meanwhile can come between the stamp and its place in that line.
// One elsewhere gets the record unstamped: its node stamps it on arrival.
RelayRoute ClusterLobby::Route(std::int64_t target, const Peer& sender, Envelope& relay,
                               BudgetCharge& charge) {
  RemoteRelay remote;
  remote.holder.reserve(64);  // a token: taken under the lock without allocating there
  RelayRoute route = RouteLocked(target, sender, relay, charge, remote);
  // The hand-over is made once the lock is let go.
  if (route.step == RelayRoute::forward) {
    route.deliver = [this, target, remote = std::move(remote)](Envelope relayed) {
      return Forward(target, remote, std::move(relayed));
    };
  }
  return route;
}

RelayRoute ClusterLobby::RouteLocked(std::int64_t target, const Peer& sender, Envelope& relay,
                                     BudgetCharge& charge, RemoteRelay& remote) {
  const std::string token = sender.uuid_text();
  const Clock::time_point now = Clock::now();  // read before the lock every sender takes
  std::lock_guard lock(mutex_);
  // Only the sender's room is looked in: an id held in another room is no target.
  const LobbyView* view = ViewLocked(sender.room());
  const Holder* holder = view ? view->Find(target) : nullptr;
  if (!holder) return RelayRoute::Of(RelayRoute::no_target);
  std::shared_ptr<Peer> here;
  if (holder->node == view->self()) {
    auto local = local_.find(holder->token);
    if (local == local_.end()) return RelayRoute::Of(RelayRoute::no_target);
    here = local->second;
  }
  std::optional<std::int64_t> own = view->LowestIdOf(token);
  if (!own) return RelayRoute::Of(RelayRoute::no_sender_id);
  if (!ToldAsStamped(sender.room(), Holder{view->self(), token}, *own))
    return RelayRoute::Of(RelayRoute::sender_id_untold);
  if (here && !ToldHolds(sender.room(), target, *holder))
    return RelayRoute::Of(RelayRoute::no_target);
  if (here) {
    relay.id = *own;
    return PlaceRelay(*here, relay, charge, sender.executor());
  }
  if (!local_.contains(token))
    return RelayRoute::Of(RelayRoute::no_sender_id);  // released meanwhile
  return CountAgainstWindow(windows_[token], *view, sender, token, *holder,
                            relay.payload.json().size(), now, remote);
}

bool ClusterLobby::HasRoom(const Window& window, const std::string& node,
                           std::uint64_t bytes) const {
  std::uint64_t relays = 0, held = 0;
  for (const auto& [to, c] : window.credit) {
    const Amount untaken = Untaken(c);
    relays += untaken.relays;
    held += untaken.bytes;
  }
  if (relays >= limits_.cluster_relay_window ||
      (relays > 0 && held + bytes > limits_.cluster_relay_window_bytes))
    return false;
  auto share = shares_.find(node);
  if (share == shares_.end() || share->second.relays == 0) return true;
  return share->second.relays < limits_.cluster_node_relay_window &&
         share->second.bytes + bytes <= limits_.cluster_node_relay_window_bytes;
}

void ClusterLobby::GiveBack(const std::string& node, std::uint64_t relays, std::uint64_t bytes) {
  if (relays == 0 && bytes == 0) return;
  auto share = shares_.find(node);
  if (share == shares_.end()) return;
  NodeShare& s = share->second;
  s.relays -= std::min(s.relays, relays);
  s.bytes -= std::min(s.bytes, bytes);
  for (const std::weak_ptr<Wakeup>& waiting : std::exchange(s.waiting, {})) {
    if (std::shared_ptr<Wakeup> w = waiting.lock()) w->Wake();
  }
  if (s.relays == 0 && s.bytes == 0) shares_.erase(share);
}

void ClusterLobby::GiveBackAll(const Window& window) {
  for (const auto& [node, c] : window.credit) {
    const Amount unread = Unread(c);
    GiveBack(node, unread.relays, unread.bytes);
  }
}

ClusterLobby::Amount ClusterLobby::Refused(const Credit& credit) {
  Amount refused;
  for (const Credit::RefusedRun& run : credit.refused) {
    refused.relays += run.last - run.first + 1;
    refused.bytes += run.bytes;
  }
  return refused;
}

ClusterLobby::Amount ClusterLobby::Untaken(const Credit& credit) {
  const Amount refused = Refused(credit);
  const std::uint64_t relays = credit.sent - credit.taken,
                      bytes = credit.sent_bytes - credit.taken_bytes;
  return {relays - std::min(relays, refused.relays), bytes - std::min(bytes, refused.bytes)};
}

ClusterLobby::Amount ClusterLobby::Unread(const Credit& credit) {
  const Amount refused = Refused(credit);
  const std::uint64_t relays = credit.sent - credit.received;
  const std::uint64_t bytes = credit.sent_bytes - credit.received_bytes;
  return {relays - std::min(relays, refused.relays), bytes - std::min(bytes, refused.bytes)};
}

// A node that holds no id any more has dropped what it held (or is gone);
// one that has said nothing of them for a heartbeat's life lost its word.
// Either way they count as taken. The credit is kept while that node may
// remember the sender's numbers: started again, they would look late.
void ClusterLobby::Reclaim(Window& window, const LobbyView& view, const std::string& token) {
  const Clock::time_point now = Clock::now();
  for (auto& [node, credit] : window.credit) {
    const std::uint64_t untaken = Untaken(credit).relays;
    if (untaken == 0) continue;
    // After a resume the views lack the ids of nodes not back yet, which may
    // still hold these relays in their queues.
    const bool gone = !deferring_ && !view.HoldsIds(node);
    if (!gone && now - credit.heard < limits_.cluster_heartbeat_ttl) continue;
    if (!gone) {
      Log("cluster: node " + node + " has not acknowledged " + std::to_string(untaken) +
          " relays from \"" + token + "\" for " +
          std::to_string(limits_.cluster_heartbeat_ttl.count()) + " ms; they count as taken");
    }
    const Amount unread = Unread(credit);
    GiveBack(node, unread.relays, unread.bytes);
    credit.taken = credit.received = credit.sent;
    credit.taken_bytes = credit.received_bytes = credit.sent_bytes;
    credit.refused.clear();
  }
}

// Once a heartbeat interval, not only when a window is full: a relay that
// no acknowledgement has covered for a heartbeat's life is logged even if
// its sender never relays again.
void ClusterLobby::ReclaimOverdue() {
  std::lock_guard lock(mutex_);
  std::erase_if(awaiting_, [&](const std::string& token) {
    auto found = windows_.find(token);
    if (found == windows_.end()) return true;
    Window& window = found->second;
    if (const LobbyView* view = window.sender ? ViewLocked(window.sender->room) : nullptr)
      Reclaim(window, *view, token);
    for (const auto& [node, credit] : window.credit) {
      if (Untaken(credit).relays > 0) return false;
    }
    window.awaiting = false;
    if (window.waiting) std::exchange(window.waiting, nullptr)->Wake();
    return true;
  });
}

// A node forgets a sender's numbers two heartbeats' life after its last
// relay; a credit with nothing on its way and nothing sent for longer than
// that (and a heartbeat's life more, for the relays still travelling) can go,
// and its numbers start again as for a sender never seen. Looked at when a
// connection relays to a node it has no credit for, so it keeps credits only
// for the nodes it relayed to lately.
void ClusterLobby::ForgetStaleCredits(Window& window, Clock::time_point now) {
  std::erase_if(window.credit, [&](const auto& entry) {
    const Credit& credit = entry.second;
    return Untaken(credit).relays == 0 && Unread(credit).relays == 0 &&
           now - credit.last_sent > 3 * limits_.cluster_heartbeat_ttl;
  });
}

RelayRoute ClusterLobby::CountAgainstWindow(Window& window, const LobbyView& view,
                                            const Peer& sender, const std::string& token,
                                            const Holder& holder, std::uint64_t bytes,
                                            Clock::time_point now, RemoteRelay& remote) {
  const std::string& holder_token = holder.token;
  RelayRoute route;
  const std::string& node = holder.node;
  // What Redis holds for one node's subscriber is bounded by the nodes' shares;
  // a relay larger than one would overrun it.
  if (bytes > limits_.cluster_node_relay_window_bytes) return RelayRoute::Of(RelayRoute::too_large);
  if (!HasRoom(window, node, bytes)) {
    Reclaim(window, view, token);
    if (!HasRoom(window, node, bytes)) {
      window.waiting = std::make_shared<Wakeup>(sender.executor());
      if (auto share = shares_.find(node); share != shares_.end())
        share->second.waiting.push_back(window.waiting);
      route.step = RelayRoute::window_full;
      route.wait = window.waiting;
      // Woken by an acknowledgement; meanwhile it looks again now and then,
      // for a silent node and for the end of its own session.
      route.limit = std::min<std::chrono::milliseconds>(limits_.cluster_heartbeat_ttl,
                                                        std::chrono::milliseconds(250));
      return route;
    }
  }
  auto c = window.credit.find(node);
  if (c == window.credit.end()) {
    ForgetStaleCredits(window, now);
    c = window.credit.emplace(node, Credit{}).first;
    c->second.node = std::make_shared<const std::string>(node);
  }
  if (!window.sender)
    window.sender =
        std::make_shared<const RelaySender>(RelaySender{view.self(), sender.room(), token});
  Credit& credit = c->second;
  credit.last_sent = now;
  if (Untaken(credit).relays == 0) credit.heard = now;
  if (!std::exchange(window.awaiting, true)) awaiting_.push_back(token);
  ++credit.sent;
  credit.sent_bytes += bytes;
  NodeShare& share = shares_[node];
  ++share.relays;
  share.bytes += bytes;
  route.step = RelayRoute::forward;
  remote.sender = window.sender;
  remote.to = credit.node;
  remote.handed = credit.handed;
  remote.seq = credit.sent;
  remote.bytes = credit.sent_bytes;
  remote.holder = holder_token;
  return route;
}

// The relay goes into the outbox, which the Redis executor empties in the
// order relays were handed over, so a sender's relays keep their order
// whether or not it waits for the answers. It waits only when too many are
// unanswered.
asio::awaitable<Error> ClusterLobby::Forward(std::int64_t target, RemoteRelay remote,
                                             Envelope relay) {
  if (Error out = ServingNow()) {
    std::lock_guard lock(mutex_);
    RefuseLocked(remote.sender->token, *remote.to, remote.seq, relay.payload.json().size());
    co_return out;
  }
  std::shared_ptr<PublishWait> wait;
  if (relays_in_flight_.fetch_add(1) >= limits_.cluster_relays_in_flight) {
    wait = std::make_shared<PublishWait>();
    wait->woken = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  }
  HandOver(target, remote, relay, wait);
  if (!wait) co_return Error{};
  (void)co_await wait->woken->Wait(std::nullopt);
  co_return std::move(wait->error);
}

// A batch takes the relays towards one node, up to a size, until the
// executor's next turn; the first relay into an empty outbox asks for that
// turn at once, so a relay alone is never held back.
void ClusterLobby::HandOver(std::int64_t target, const RemoteRelay& remote, const Envelope& relay,
                            std::shared_ptr<PublishWait> wait) {
  constexpr std::size_t kBatchBytes = 256 << 10;
  const RelaySender& sender = *remote.sender;
  const RelayEntry entry{sender.room,  relay.type[0], target,       remote.holder,
                         sender.token, remote.seq,    remote.bytes, relay.payload.json()};
  bool post = false;
  {
    std::lock_guard lock(outbox_mutex_);
    auto batch = std::find_if(outbox_.rbegin(), outbox_.rend(), [&](const OutBatch& b) {
      return *b.to == *remote.to && b.first->node == sender.node;
    });
    if (batch == outbox_.rend() || batch->record.size() >= kBatchBytes) {
      OutBatch& fresh = outbox_.emplace_back();
      fresh.first = remote.sender;
      fresh.to = remote.to;
      fresh.channel = RelayChannel(*remote.to);
      StartPublish(fresh.record, fresh.channel);
      fresh.body_at = fresh.record.size();
      StartRelayBatch(fresh.record, sender.node);
      batch = outbox_.rbegin();
    }
    AppendRelay(batch->record, entry);
    *remote.handed = HandedOver{remote.seq, remote.bytes};
    ++batch->relays;
    if (wait) batch->waits.push_back(std::move(wait));
    post = !std::exchange(drain_posted_, true);
  }
  if (post) asio::post(redis_executor_, [this] { DrainOutbox(); });
}

void ClusterLobby::DrainOutbox() {
  std::vector<OutBatch> batches;
  {
    std::lock_guard lock(outbox_mutex_);
    batches.swap(outbox_);
    drain_posted_ = false;
  }
  for (OutBatch& batch : batches) PublishRelays(std::move(batch));
}

// One command connection keeps the publishes in the order they were made.
void ClusterLobby::PublishRelays(OutBatch batch) {
  // While resuming, a relay could reach a node that does not know its sender yet.
  if (!commands_ || resuming_) {
    Published refused{Error::Make("relay not published: " + Unreachable().text())};
    RefuseRelays(std::string_view(batch.record).substr(batch.body_at), *batch.to);
    return RelaysPublished(batch.relays, batch.waits, refused);
  }
  const std::string_view command = FramePublish(batch.record, batch.channel);
  commands_->SendFramed(command, redis_executor_,
                        [this, relays = batch.relays, waits = std::move(batch.waits),
                         channel = std::move(batch.channel)](RedisReply r) {
                          RelaysPublished(relays, waits, PublishOutcome(r, channel));
                        });
}

// Refused before they were sent: nothing of them waits anywhere, and their
// senders may relay again at once. Numbers are not reused: the receiving
// node sees the gap once later relays arrive.
void ClusterLobby::RefuseRelays(std::string_view body, const std::string& to) {
  const std::optional<RelayBatch> batch = ParseRelayBatch(body);
  if (!batch) return;
  std::lock_guard lock(mutex_);
  for (const RelayEntry& relay : batch->relays)
    RefuseLocked(relay.token, to, relay.seq, relay.payload.size());
}

void ClusterLobby::RefuseLocked(std::string_view token, const std::string& to, std::uint64_t seq,
                                std::uint64_t bytes) {
  auto window = windows_.find(std::string(token));
  if (window == windows_.end()) return;
  auto c = window->second.credit.find(to);
  if (c == window->second.credit.end() || seq <= c->second.received) return;
  std::vector<Credit::RefusedRun>& refused = c->second.refused;
  if (!refused.empty() && refused.back().last + 1 == seq) {
    refused.back().last = seq;
    refused.back().bytes += bytes;
  } else {
    refused.push_back({seq, seq, bytes});
  }
  GiveBack(to, 1, bytes);
  if (window->second.waiting) std::exchange(window->second.waiting, nullptr)->Wake();
}

// A connection lost after the command went out says nothing of whether Redis
// ran it: the record may well have been delivered.
ClusterLobby::Published ClusterLobby::PublishOutcome(const RedisReply& r,
                                                     const std::string& channel) {
  // Lost or unanswered after it was sent: Redis may have published it all the same.
  if (r.kind == RedisReply::lost || r.kind == RedisReply::timeout)
    return Published{Error::Make("relay may not have been published: " + r.describe()), true,
                     r.kind == RedisReply::timeout};
  if (r.failed()) return Published{Error::Make("relay not published: " + r.describe())};
  if (r.kind == RedisReply::integer && r.number == 0) {
    Published unheard{Error::Make("relay not delivered: no node hears " + channel)};
    unheard.unheard = true;
    return unheard;
  }
  return Published{};
}

// A waiting sender gets the outcome of its own relay; the others' are logged,
// one line for the batch.
void ClusterLobby::RelaysPublished(std::size_t relays,
                                   const std::vector<std::shared_ptr<PublishWait>>& waits,
                                   const Published& published) {
  relays_in_flight_.fetch_sub(relays);
  for (const std::shared_ptr<PublishWait>& wait : waits) {
    wait->error = published.error;
    wait->woken->Wake();
  }
  const std::size_t unwaited = relays - waits.size();
  if (unwaited == 0) return;
  if (published.unconfirmed) return CountUnconfirmed(published.timed_out, unwaited);
  if (published.error) {
    Log(published.error.text() +
        (unwaited > 1 ? " (" + std::to_string(unwaited) + " relays)" : std::string()));
  }
}

// Lost answers come all at once, with the connection: one line for them all.
// Answers that do not come in time run out one by one, as long as Redis is
// silent: one line a second for them.
void ClusterLobby::CountUnconfirmed(bool timed_out, std::size_t count) {
  if (timed_out) {
    if (timed_out_ == 0) asio::co_spawn(redis_executor_, ReportTimedOut(), LogEscaped("report"));
    timed_out_ += count;
    return;
  }
  const bool first = unconfirmed_ == 0;
  unconfirmed_ += count;
  if (!first) return;
  asio::post(redis_executor_, [this] {
    Log("cluster: " + std::to_string(std::exchange(unconfirmed_, 0)) +
        " relays may not have been published: the connection to redis was lost before it answered");
  });
}

asio::awaitable<void> ClusterLobby::ReportTimedOut() {
  Timer timer(redis_executor_);
  timer.expires_after(std::chrono::seconds(1));
  co_await timer.async_wait();
  const std::string count = std::to_string(std::exchange(timed_out_, 0));
  Log("cluster: " + count + " relays may not have been published: redis did not answer within " +
      std::to_string(limits_.cluster_command_timeout.count()) + " ms");
}

// ------------------------------------------------------------------ events and relays

void ClusterLobby::OnMessage(std::uint64_t generation, std::string_view channel,
                             std::string_view message) {
  if (generation != generation_) return;
  if (holding_) {
    held_.emplace_back(channel, message);
    return;
  }
  if (channel.starts_with(kRelayChannelPrefix)) {
    DeliverRelays(message);
    return;
  }
  const ChannelOf of = ParseChannel(channel);
  if (of.room.empty()) return;
  if (of.room != kDefaultRoom) {
    OnRoomEvent(of.room, message);
    return;
  }
  std::optional<LobbyEvent> event = ParseLobbyEvent(message);
  if (!event) {
    Log("cluster: unreadable lobby event: " + Printable(message));
    return;
  }
  if (!synced_) {
    early_.push_back(std::move(*event));
    return;
  }
  ApplyEvent(std::string(kDefaultRoom), *event);
}

// A named room's event, for a room this node serves: held until the view has
// its snapshot, then applied in order like the default room's.
void ClusterLobby::OnRoomEvent(const std::string& room, std::string_view message) {
  std::optional<LobbyEvent> event = ParseRoomEvent(message);
  if (!event) {
    Log("cluster: unreadable event of room \"" + room + "\": " + Printable(message));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    auto found = rooms_.find(room);
    if (found == rooms_.end()) return;  // given up: nobody here is in it
    if (!found->second.synced) {
      found->second.early.push_back(std::move(*event));
      return;
    }
  }
  ApplyEvent(room, *event);
}

// Nothing is applied past the lease: the heartbeat is about to count this
// node out, and an event now could hand a joiner an id the others may be
// releasing. An event that releases an id of this node in another node's
// step means it was reaped: counted out by the others, it is out at once.
void ClusterLobby::ApplyEvent(const std::string& room, const LobbyEvent& event) {
  if (!lease_.Holds(Lease::Clock::now())) {
    GoOut(generation_, "this node's lease has lapsed");
    return;
  }
  ViewEffects effects;
  bool orphan = false;
  {
    std::lock_guard lock(mutex_);
    LobbyView* found = ViewLocked(room);
    if (!found) return;
    LobbyView& view = *found;
    if (event.kind == LobbyEvent::release && event.releaser != view.self() && view.IsNext(event)) {
      if (const Holder* holder = view.Find(event.id); holder && holder->node == view.self()) {
        GoOut(generation_, "node " + event.releaser + " released id " + std::to_string(event.id) +
                               " of this node: it was counted out of the lobby");
        return;
      }
    }
    if (event.kind == LobbyEvent::hold && event.node != view.self() && view.IsNext(event)) {
      if (const Holder* holder = view.Find(event.id); holder && holder->node == view.self()) {
        GoOut(generation_, "node " + event.node + " holds id " + std::to_string(event.id) +
                               " of this node: it was counted out of the lobby");
        return;
      }
    }
    switch (view.Apply(event, effects)) {
      case Applied::ok:
        break;
      case Applied::stale:
        return;
      case Applied::missed:
        LoseRedis(generation_, "lobby events were missed (expected " +
                                   std::to_string(view.seq() + 1) + ", got " +
                                   std::to_string(event.seq) + ")");
        return;
      case Applied::rolled_back:
        LoseRedis(generation_, "the lobby's event numbers went back (last applied " +
                                   std::to_string(view.seq()) + ", got " +
                                   std::to_string(event.seq) +
                                   "): redis lost its data or failed over");
        return;
    }
    WriteLines(effects.lines);
    // After a resume the clients hear of the changes once the other nodes are back.
    if (deferring_) effects.deliveries.clear();
    for (Delivery& d : effects.deliveries) {
      auto peer = local_.find(d.token);
      if (peer == local_.end()) continue;
      if (d.even_if_closed || peer->second->open()) peer->second->SendDetached(std::move(d.msg));
    }
    // A join of this node whose connection has been released meanwhile.
    orphan = event.kind == LobbyEvent::join && event.node == view.self() &&
             !local_.contains(event.token);
  }
  FireWaiters(room, false);
  if (orphan) {
    asio::co_spawn(redis_executor_, ReleaseOrphan(event.token, room),
                   LogEscaped("cluster release"));
  }
}

// In the order of the subscription, between the lobby's events: the view is
// the table as it was when the record was published. Each sender is stamped
// with the lowest id its connection holds in it; one that holds none has
// been released meanwhile, and its id may be someone else's by now.
void ClusterLobby::DeliverRelays(std::string_view text) {
  if (!text.starts_with("B|")) return TakeWordOnRelays(text);
  // Past the lease the view may name ids that the others are releasing.
  if (!lease_.Holds(Lease::Clock::now())) {
    GoOut(generation_, "this node's lease has lapsed");
    return;
  }
  std::optional<RelayBatch> batch = ParseRelayBatch(text);
  if (!batch) {
    Log("cluster: unreadable relay: " + Printable(text));
    return;
  }
  // Acknowledged on the sender node's channel.
  auto sender_node = inbound_.find(batch->node);
  if (sender_node == inbound_.end())
    sender_node = inbound_.emplace(std::string(batch->node), InboundFrom{}).first;
  std::string scratch;
  InboundFrom& from_node = sender_node->second;
  for (const RelayEntry& relay : batch->relays) {
    auto entry = from_node.find(relay.token);
    if (entry == from_node.end())
      entry = from_node.emplace(std::string(relay.token), Inbound{}).first;
    TakeRelay(sender_node->first, *entry, relay, scratch);
  }
}

void ClusterLobby::TakeRelay(const std::string& node, InboundFrom::value_type& entry,
                             const RelayEntry& relay, std::string& scratch) {
  const std::uint64_t size = relay.payload.size();
  Inbound& in = entry.second;
  if (in.last == Clock::time_point{}) {
    // Never seen, or forgotten after a heartbeat's life of silence: what came
    // before was taken and told.
    Inbound fresh;
    fresh.acked = relay.seq - std::min<std::uint64_t>(relay.seq, 1);
    fresh.acked_bytes = relay.bytes - std::min(relay.bytes, size);
    fresh.acked_received = fresh.acked;
    fresh.acked_received_bytes = fresh.acked_bytes;
    fresh.seq = fresh.acked;
    fresh.bytes = fresh.acked_bytes;
    in = fresh;
  }
  in.last = Clock::now();
  // Bytes of a sender's lost connection that reached Redis after its later
  // relays: delivered now, they would overtake those.
  if (relay.seq <= in.seq) {
    Log("cluster: relays from node " + node + " dropped: 1 from \"" + std::string(relay.token) +
        "\" came late, number " + std::to_string(relay.seq) + " after " + std::to_string(in.seq) +
        " (from a connection to redis that was lost)");
    return NoteTaken(node, entry);  // counted already: the acknowledgement says so again
  }
  // Each sender numbers its relays to this node one by one: a gap is relays
  // Redis published that never arrived (lost with a connection to it).
  if (relay.seq > in.seq + 1) {
    Log("cluster: relays from node " + std::string(node) +
        " dropped: " + std::to_string(relay.seq - in.seq - 1) + " from \"" +
        std::string(relay.token) + "\" never reached this node (lost with a connection to redis)");
  }
  in.seq = std::max(in.seq, relay.seq);
  in.bytes = std::max(in.bytes, relay.bytes);
  const std::string_view from = scratch.assign(node).append(1, '|').append(relay.token);
  // Copied before the lock, which the senders of this node take for every relay.
  Envelope msg{std::string(1, relay.type), 0,
               json::Value::FromCanonical(std::string(relay.payload))};
  std::shared_ptr<Peer> reached;  // the holder here, told it holds the id
  {
    std::lock_guard lock(mutex_);
    const LobbyView* view = ViewLocked(relay.room);
    std::optional<std::int64_t> stamp = view ? view->LowestIdOfHolder(from) : std::nullopt;
    const Holder* holder = view ? view->Find(relay.target) : nullptr;
    // Only the connection that held the target when the relay was sent: one
    // that took the id since is someone else.
    const bool same_holder =
        holder && holder->node == view->self() && holder->token == relay.holder;
    // While this node's clients are not told what changed, the holder must
    // know its id and the sender's: the "N" of a sender that left meanwhile
    // would otherwise never be followed by its "D".
    const bool told = same_holder && ToldHolds(relay.room, relay.target, *holder) &&
                      (!stamp || ToldHolds(relay.room, *stamp,
                                           Holder{std::string(node), std::string(relay.token)}));
    auto peer = told ? local_.find(holder->token) : local_.end();
    if (!stamp && view) {
      CountUp(Metric::dropped_sender_without_id);
      if (fenced_logged_.emplace(node).second) {
        Log("cluster: relays from node " + std::string(node) + " dropped: their sender (\"" +
            std::string(relay.token) + "\") holds no id since its release; later ones from that" +
            " node are counted, not logged");
      }
    } else if (peer != local_.end()) {
      msg.id = *stamp;
      reached = peer->second;
    } else {
      CountUp(Metric::dropped_no_such_id);
      Log("cluster: relay for id " + std::to_string(relay.target) + " dropped: " +
          (holder && !same_holder ? "its holder when it was sent has let the id go"
           : same_holder && told  ? "its holder here has closed its connection"
           : same_holder ? "its holder here has not been told it holds it, or of its sender's id,"
                           " yet, while the lobby gets in step after redis came back"
                         : "nobody on this node holds it"));
    }
  }
  // Views change only on this executor: no event comes between the stamp and
  // the relay's place in line, though the lock is let go first.
  if (reached) {
    BudgetCharge charge;
    // Charged even past the budget: the Redis executor cannot wait, and the sender's
    // window bounds what it can have here.
    reached->PlaceInLine(msg, charge, true, [&] {
      ++in.parked;
      in.parked_bytes += size;
      return asio::bind_executor(redis_executor_,
                                 [this, generation = inbound_generation_, node = std::string(node),
                                  token = std::string(relay.token),
                                  size](bool) { RelayParkedDone(generation, node, token, size); });
    });
  }
  NoteTaken(node, entry);
}

void ClusterLobby::RelayParkedDone(std::uint64_t generation, const std::string& node,
                                   const std::string& token, std::uint64_t bytes) {
  if (generation != inbound_generation_) return;
  auto sender_node = inbound_.find(node);
  if (sender_node == inbound_.end()) return;
  auto entry = sender_node->second.find(token);
  if (entry == sender_node->second.end()) return;
  Inbound& in = entry->second;
  --in.parked;
  in.parked_bytes -= bytes;
  NoteTaken(sender_node->first, *entry);
}

// Acknowledgements go out in batches: within 20 ms, at once when a sender's
// window is a quarter used.
void ClusterLobby::NoteTaken(const std::string& node, InboundFrom::value_type& entry) {
  constexpr auto kAckDelay = std::chrono::milliseconds(20);
  const Inbound& in = entry.second;
  const std::uint64_t unacked = in.seq - in.parked - in.acked;
  if (unacked == 0 && in.seq == in.acked_received) return;  // nothing new to tell
  MarkDue(node, entry);
  if (unacked >= std::max<std::size_t>(1, limits_.cluster_relay_window / 4)) {
    ArmAcks(Clock::now());
  } else if (!acks_soon_) {
    acks_soon_ = true;
    ArmAcks(Clock::now() + kAckDelay);
  }
  ArmSweep();
}

void ClusterLobby::ArmSweep() {
  if (std::exchange(sweep_armed_, true)) return;
  sweep_timer_.expires_after(limits_.cluster_heartbeat_interval);
  sweep_timer_.async_wait([this](boost::system::error_code cancelled) {
    sweep_armed_ = false;
    if (!cancelled) SweepInbound();
  });
}

void ClusterLobby::MarkDue(const std::string& node, InboundFrom::value_type& entry) {
  if (std::exchange(entry.second.due, true)) return;
  acks_due_.push_back(AckDue{&node, &entry});
}

void ClusterLobby::ArmAcks(Clock::time_point at) {
  if (at >= acks_at_) return;
  acks_at_ = at;
  ack_timer_.expires_at(at);  // cancels a later wait
  ack_timer_.async_wait([this, generation = generation_](boost::system::error_code cancelled) {
    if (cancelled) return;
    acks_at_ = Clock::time_point::max();
    acks_soon_ = false;
    if (generation == generation_) SendAcks();
  });
}

// One record per sender node, naming every connection whose count moved
// since the last round, those whose relays still wait for room here, and
// those asked about again.
void ClusterLobby::SendAcks() {
  std::unordered_map<std::string_view, RelayAck> by_node;
  for (const AckDue& due : std::exchange(acks_due_, {})) {
    Inbound& in = due.entry->second;
    in.due = false;
    const std::uint64_t seq = in.seq - in.parked, bytes = in.bytes - in.parked_bytes;
    const bool moved = seq != in.acked || bytes != in.acked_bytes || in.seq != in.acked_received ||
                       in.bytes != in.acked_received_bytes;
    if (!moved && in.parked == 0 && !in.retell) continue;
    RelayAck& ack = by_node.try_emplace(*due.node, RelayAck{node_, {}}).first->second;
    ack.taken.push_back(RelayTaken{due.entry->first, seq, bytes, in.seq, in.bytes});
    in.acked = seq;
    in.acked_bytes = bytes;
    in.acked_received = in.seq;
    in.acked_received_bytes = in.bytes;
    in.retell = false;
  }
  for (const auto& [node, ack] : by_node) {
    if (!commands_ || resuming_) {
      // Told again once this node is back (RetellAcks).
      Log("cluster: relay acknowledgement not published: relay not published: " +
          Unreachable().text());
      continue;
    }
    PublishWord(std::string(node), EncodeRelayAck(ack), "relay acknowledgement");
  }
}

// A word about relays is not itself a relay: a failed publish is logged,
// and made good by the next word or the next resume.
void ClusterLobby::PublishWord(const std::string& node, const std::string& record,
                               std::string_view what) {
  std::string channel = RelayChannel(node);
  commands_->Send({"PUBLISH", channel, record}, redis_executor_,
                  [channel, what = std::string(what)](RedisReply r) {
                    Published p = PublishOutcome(r, channel);
                    if (p.error && !p.unconfirmed && !p.unheard)
                      Log("cluster: " + what + " not published: " + p.error.text());
                  });
}

// Relays still waiting here for room are said to be held, not lost, once a
// heartbeat interval. A sender silent for two heartbeats' life is forgotten
// (a later relay's numbers start it again where they are): by then its own
// node has logged any relay this node never acknowledged.
void ClusterLobby::SweepInbound() {
  const Clock::time_point now = Clock::now();
  for (auto sender_node = inbound_.begin(); sender_node != inbound_.end();) {
    InboundFrom& from = sender_node->second;
    for (auto entry = from.begin(); entry != from.end();) {
      Inbound& in = entry->second;
      if (in.parked > 0 && !resuming_) {
        in.retell = true;
        MarkDue(sender_node->first, *entry);
      }
      const bool silent =
          !in.due && in.parked == 0 && now - in.last >= 2 * limits_.cluster_heartbeat_ttl;
      entry = silent ? from.erase(entry) : std::next(entry);
    }
    sender_node = from.empty() ? inbound_.erase(sender_node) : std::next(sender_node);
  }
  if (!acks_due_.empty()) ArmAcks(now);
  if (!inbound_.empty()) ArmSweep();
}

// Asked by a sender's node that came back to Redis (its link, and an
// acknowledgement with it, may have been lost), or after this node's own
// resume (its publishes may have been).
void ClusterLobby::RetellAcks(const std::string* node) {
  for (auto& [from, senders] : inbound_) {
    if (node && from != *node) continue;
    for (auto& entry : senders) {
      entry.second.retell = true;
      MarkDue(from, entry);
    }
  }
  if (!acks_due_.empty()) ArmAcks(Clock::now());
}

// On this node's relay channel: what another node has taken of the relays of
// this node's connections.
void ClusterLobby::ApplyAck(const RelayAck& ack) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  for (const RelayTaken& t : ack.taken) {
    auto window = windows_.find(t.token);
    if (window == windows_.end()) continue;
    auto c = window->second.credit.find(ack.node);
    if (c == window->second.credit.end()) continue;
    Credit& credit = c->second;
    credit.heard = now;
    const std::uint64_t taken = std::min(std::max(credit.taken, t.seq), credit.sent);
    const std::uint64_t taken_bytes =
        std::min(std::max(credit.taken_bytes, t.bytes), credit.sent_bytes);
    const std::uint64_t received =
        std::min(std::max({credit.received, t.received, taken}), credit.sent);
    const std::uint64_t received_bytes = std::min(
        std::max({credit.received_bytes, t.received_bytes, taken_bytes}), credit.sent_bytes);
    // Refused relays now covered by the node's numbers were given back when refused.
    Amount covered;
    std::erase_if(credit.refused, [&](const Credit::RefusedRun& run) {
      if (run.last > received) return false;
      covered.relays += run.last - run.first + 1;
      covered.bytes += run.bytes;
      return true;
    });
    const std::uint64_t read = received - credit.received;
    const std::uint64_t read_bytes = received_bytes - credit.received_bytes;
    GiveBack(ack.node, read - std::min(read, covered.relays),
             read_bytes - std::min(read_bytes, covered.bytes));
    credit.received = received;
    credit.received_bytes = received_bytes;
    if (taken == credit.taken && taken_bytes == credit.taken_bytes) continue;
    credit.taken = taken;
    credit.taken_bytes = taken_bytes;
    if (window->second.waiting) std::exchange(window->second.waiting, nullptr)->Wake();
  }
}

void ClusterLobby::AskForAcks(const std::string* to) {
  std::map<std::string, AckRequest> requests;  // by node asked
  std::vector<OutBatch> batches;
  {
    // Both locks: no relay is handed over between the outbox's last batch
    // and the numbers the requests name.
    std::lock_guard lock(mutex_);
    std::lock_guard out(outbox_mutex_);
    batches.swap(outbox_);
    const Clock::time_point now = Clock::now();
    for (auto& [token, window] : windows_) {
      for (auto& [node, credit] : window.credit) {
        if (Untaken(credit).relays == 0 || (to && node != *to)) continue;
        credit.last_sent = now;  // the node remembers the sender from the request on
        AckRequest& request = requests.try_emplace(node, AckRequest{node_, {}}).first->second;
        request.asked.push_back(AskedRelays{token, credit.received, credit.received_bytes,
                                            credit.handed->seq, credit.handed->bytes});
      }
    }
  }
  for (OutBatch& batch : batches) PublishRelays(std::move(batch));
  if (!commands_) return;
  for (const auto& [node, request] : requests)
    PublishWord(node, EncodeAckRequest(request), "request for acknowledgements");
}

void ClusterLobby::PollSenders() {
  std::set<std::string> nodes;
  for (const auto& [node, senders] : inbound_) nodes.insert(node);
  {
    std::lock_guard lock(mutex_);
    auto add = [&](const LobbyView& view) {
      for (const auto& [id, holder] : view.table()) nodes.insert(holder.node);
    };
    add(view_);
    for (const auto& [room, entry] : rooms_) add(entry.view);
  }
  nodes.erase(node_);
  if (!commands_) return;
  for (const std::string& node : nodes)
    PublishWord(node, EncodeRelayPoll(node_), "poll for relays");
}

void ClusterLobby::AnswerAckRequest(const AckRequest& request) {
  auto sender_node = inbound_.try_emplace(request.node).first;
  InboundFrom& from = sender_node->second;
  const Clock::time_point now = Clock::now();
  for (const AskedRelays& asked : request.asked) {
    auto [entry, fresh] = from.try_emplace(asked.token);
    Inbound& in = entry->second;
    if (fresh || in.last == Clock::time_point{}) {
      in = Inbound{};
      in.seq = in.acked = in.acked_received = asked.received;
      in.bytes = in.acked_bytes = in.acked_received_bytes = asked.received_bytes;
    }
    in.last = now;
    if (asked.handed > in.seq) {
      Log("cluster: relays from node " + request.node +
          " dropped: " + std::to_string(asked.handed - in.seq) + " from \"" + asked.token +
          "\" never reached this node (lost with a connection to redis)");
      in.seq = asked.handed;
      in.bytes = std::max(in.bytes, asked.handed_bytes);
    }
  }
  RetellAcks(&sender_node->first);
  ArmSweep();
}

// Acknowledgements, requests for them and polls for those requests.
void ClusterLobby::TakeWordOnRelays(std::string_view text) {
  if (text.starts_with("K|")) {
    if (std::optional<RelayAck> ack = ParseRelayAck(text)) return ApplyAck(*ack);
  } else if (text.starts_with("Q|")) {
    if (std::optional<AckRequest> asking = ParseAckRequest(text)) return AnswerAckRequest(*asking);
  } else if (text.starts_with("P|")) {
    if (std::optional<std::string> polling = ParseRelayPoll(text)) return AskForAcks(&*polling);
  }
  Log("cluster: unreadable record on the relay channel: " + Printable(text));
}

// ------------------------------------------------------------------ housekeeping

// One step per room: a room's ids are released in that room's step.
asio::awaitable<void> ClusterLobby::ReleaseClosed(
    const std::vector<std::shared_ptr<Peer>>& closed) {
  const std::map<std::string, std::vector<std::string>> by_room = ReleaseClosedTokens(closed);
  // A resume under way may have named these connections already: released after it.
  if (resuming_) {
    Timer timer(redis_executor_);
    while (resuming_ && available_) {
      timer.expires_after(50ms);
      co_await timer.async_wait();
    }
  }
  for (const auto& [room, tokens] : by_room) {
    if (!available_) co_return;
    std::vector<std::string> args{node_, OpenCountIn(room)};
    if (room != kDefaultRoom) args.push_back(RoomKeyPrefix(room));
    args.insert(args.end(), tokens.begin(), tokens.end());
    RedisReply r = co_await Run(release, std::move(args));
    if (room != kDefaultRoom) LeaveRoomLater(room);
    if (r.failed()) {
      Log("cluster: releasing ids failed: " + r.describe());
      continue;
    }
    // A connection whose only id was taken over meanwhile.
    for (const RedisReply& held : r.elements) {
      if (held.number == 0) Log("peer already gone");
    }
  }
}

// The tokens of the closed connections that joined, for the release script:
// it finds their ids in Redis, since the view may not have caught up yet.
std::map<std::string, std::vector<std::string>> ClusterLobby::ReleaseClosedTokens(
    const std::vector<std::shared_ptr<Peer>>& closed) {
  std::map<std::string, std::vector<std::string>> by_room;
  std::lock_guard lock(mutex_);
  for (const std::shared_ptr<Peer>& peer : closed) {
    auto joined = local_.find(peer->uuid_text());
    if (joined == local_.end()) {
      Log("peer pointer already gone");
      continue;
    }
    by_room[peer->room()].push_back(joined->first);
    if (auto window = windows_.find(joined->first); window != windows_.end()) {
      GiveBackAll(window->second);
      windows_.erase(window);
    }
    local_.erase(joined);
    if (auto in_room = local_in_room_.find(peer->room());
        in_room != local_in_room_.end() && --in_room->second == 0)
      local_in_room_.erase(in_room);
  }
  return by_room;
}

}  // namespace switchboard
