#include "main/cluster/cluster_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <random>

#include "common/log.hpp"
#include "common/spawn.hpp"
#include "main/cluster/heartbeat.hpp"
#include "main/cluster/scripts.hpp"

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
    default:
      return LobbyScripts::Reap();
  }
}

std::int64_t NumberIn(const RedisReply& reply) {
  if (reply.kind == RedisReply::integer) return reply.number;
  return std::strtoll(reply.str.c_str(), nullptr, 10);
}

// HGETALL's flat list of id, "node|token" pairs.
std::map<std::int64_t, Holder> TableFrom(const RedisReply& pairs) {
  std::map<std::int64_t, Holder> table;
  for (std::size_t i = 0; i + 1 < pairs.elements.size(); i += 2) {
    const std::string& holder = pairs.elements[i + 1].str;
    const auto bar = holder.find('|');
    if (bar == std::string::npos) continue;
    table[NumberIn(pairs.elements[i])] = Holder{holder.substr(0, bar), holder.substr(bar + 1)};
  }
  return table;
}

Error Unreachable() { return Error::Make("the lobby's redis is unreachable"); }

}  // namespace

ClusterRegistry::ClusterRegistry(RedisUrl url, std::string shown_url,
                                 std::shared_ptr<RemovalQueue> removeChan, WSServer& wsserver,
                                 asio::any_io_executor executor, const Limits& limits)
    : url_(std::move(url)),
      shown_url_(std::move(shown_url)),
      removeChan_(std::move(removeChan)),
      wsserver_(wsserver),
      strand_(std::move(executor)),
      limits_(limits),
      lease_(limits.cluster_heartbeat_ttl, limits.cluster_lease_margin) {}

std::string ClusterRegistry::openCount() const { return std::to_string(wsserver_.GetPeercount()); }

asio::awaitable<Error> ClusterRegistry::Start() {
  co_return co_await asio::co_spawn(strand_, start(), asio::use_awaitable);
}

asio::awaitable<Error> ClusterRegistry::start() {
  if (Error e = co_await enter()) {
    disconnect();
    co_return Error::Make("redis at " + shown_url_ + " unusable: " + e.text());
  }
  Log("cluster: joined the lobby at " + shown_url_ + " as node " + node_);
  asio::co_spawn(strand_, housekeeping(), [](std::exception_ptr failure) {
    if (!failure) return;  // the removal queue was closed: the process is stopping
    Log("housekeeping failed, no id could be released any more: " + ExceptionText(failure));
    FlushOutput();
    std::_Exit(1);
  });
  co_return Error{};
}

// One membership: both connections, the scripts, the subscription, then
// the node's registration with a snapshot of the table. Subscribing first
// means no event after the snapshot can be missed. Each step waits on Redis
// for at most cluster_command_timeout.
asio::awaitable<Error> ClusterRegistry::enter() {
  ++generation_;
  synced_ = false;
  early_.clear();
  if (Error e = co_await connect()) co_return e;
  if (Error e = co_await loadScripts()) co_return e;
  node_ = RandomHex();
  const std::uint64_t generation = generation_;
  std::vector<std::string> channels{std::string(kLobbyChannel), RelayChannel(node_)};
  if (!subscriber_) co_return Error::Make("no answer from redis");
  Error subscribed = co_await subscriber_->Subscribe(
      std::move(channels), [this, generation](const std::string& channel, std::string message) {
        onMessage(generation, channel, std::move(message));
      });
  if (subscribed) co_return subscribed;
  if (Error e = co_await greet()) co_return e;
  // A connection lost during these steps was not reported (see connect()).
  if (!commands_ || !subscriber_ || !commands_->Connected() || !subscriber_->Connected())
    co_return Error::Make("lost the connection to redis");
  available_ = true;
  startHeartbeat();
  co_return Error{};
}

asio::awaitable<Error> ClusterRegistry::connect() {
  const std::uint64_t generation = generation_;
  // While the node is still entering, a loss fails the step that waits on
  // the connection, or the check at the end of enter(): counting the node
  // out from here would start a second rejoin beside the one under way.
  auto lost = [this, generation](const std::string& why) {
    if (!available_) return;
    goOut(generation, "lost the connection to redis: " + why);
  };
  auto [e1, commands] =
      co_await RedisConnection::Open(strand_, url_, limits_.cluster_command_timeout, lost);
  if (e1) co_return e1;
  auto [e2, subscriber] =
      co_await RedisConnection::Open(strand_, url_, limits_.cluster_command_timeout, lost);
  if (e2) co_return e2;
  commands_ = std::move(commands);
  subscriber_ = std::move(subscriber);
  co_return Error{};
}

asio::awaitable<Error> ClusterRegistry::loadScripts() {
  for (int i = 0; i < script_count; ++i) {
    if (!commands_) co_return Error::Make("no answer from redis");
    std::vector<std::string> load{"SCRIPT", "LOAD", ScriptText(i)};
    RedisReply sha = co_await commands_->Command(std::move(load));
    if (sha.failed()) co_return Error::Make("SCRIPT LOAD failed: " + sha.describe());
    shas_[i] = sha.str;
  }
  co_return Error{};
}

asio::awaitable<Error> ClusterRegistry::greet() {
  std::vector<std::string> args{node_, std::to_string(limits_.cluster_heartbeat_ttl.count()),
                                RandomHex(), openCount(), epoch_};
  const Lease::Clock::time_point sent = Lease::Clock::now();
  RedisReply reply = co_await run(hello, std::move(args));
  if (reply.failed() || reply.elements.size() != 4)
    co_return Error::Make("registering the node failed: " + reply.describe());
  epoch_ = reply.elements[0].str;
  settle(sent, std::chrono::milliseconds(NumberIn(reply.elements[3])));
  {
    std::lock_guard lock(mutex_);
    view_.Reset(node_, NumberIn(reply.elements[1]), TableFrom(reply.elements[2]));
    local_.clear();
  }
  synced_ = true;
  for (const LobbyEvent& event : std::exchange(early_, {})) applyEvent(event);
  co_return Error{};
}

asio::awaitable<RedisReply> ClusterRegistry::run(Script script, std::vector<std::string> args) {
  if (!commands_) co_return RedisReply{};
  std::vector<std::string> head{"EVALSHA", shas_[script], "0"};
  args.insert(args.begin(), head.begin(), head.end());
  co_return co_await commands_->Command(std::move(args));
}

// The lease runs from the hello's sending. After Redis lost the lobby's data,
// nodes that have not noticed yet may still serve the ids they held until
// their leases lapse: the hello says how long that can be, and until then
// this node takes no upgrade and no join.
void ClusterRegistry::settle(Lease::Clock::time_point sent, std::chrono::milliseconds settling) {
  lease_.Begin(sent, Lease::Clock::now() + settling);
  if (settling.count() > 0)
    Log("cluster: redis lost the lobby's data; taking no joins for " +
        std::to_string(settling.count()) + " ms, until every session from before has ended");
}

void ClusterRegistry::startHeartbeat() {
  const std::uint64_t generation = generation_;
  HeartbeatPlan plan{
      limits_.cluster_heartbeat_interval,
      &lease_,
      [this](std::function<void(BeatResult)> done) {
        auto beat_once = [this]() -> asio::awaitable<BeatResult> {
          std::vector<std::string> args{node_,
                                        std::to_string(limits_.cluster_heartbeat_ttl.count()),
                                        epoch_, openCount(), std::to_string(view_.seq())};
          RedisReply r = co_await run(beat, std::move(args));
          if (r.str == "ok" && !r.failed()) co_return BeatResult::ok;
          if (r.str == "lost" && !r.failed()) co_return BeatResult::lost;
          if (r.kind == RedisReply::error) Log("cluster: heartbeat failed: " + r.describe());
          co_return BeatResult::no_answer;
        };
        asio::co_spawn(strand_, beat_once(),
                       [done](std::exception_ptr, BeatResult result) { done(result); });
      },
      [this, generation] { return generation == generation_; },
      [this, generation](std::string reason) { goOut(generation, std::move(reason)); },
  };
  asio::co_spawn(strand_, RunHeartbeat(std::move(plan)), LogEscaped("heartbeat"));
}

// The teardown is posted, so that connections are never torn down inside
// their own callbacks; the lease ends at once, so that no handler acts meanwhile.
void ClusterRegistry::goOut(std::uint64_t generation, std::string reason) {
  if (generation == generation_) lease_.End();
  asio::post(strand_, [this, generation, reason = std::move(reason)] {
    if (generation != generation_) return;
    lease_.End();
    Log("cluster: " + reason + "; ending every session (1011) and refusing upgrades (503)" +
        " until redis is back");
    available_ = false;
    ++generation_;
    synced_ = false;
    disconnect();
    {
      std::lock_guard lock(mutex_);
      view_.Clear();
      local_.clear();
    }
    fireWaiters(true);
    wsserver_.EndSessions(1011);
    asio::co_spawn(strand_, rejoin(node_), LogEscaped("cluster rejoin"));
  });
}

void ClusterRegistry::disconnect() {
  commands_.reset();
  subscriber_.reset();
}

// Back as a new node: the old one's ids, if Redis still has them, are
// released right away rather than when its heartbeat runs out.
asio::awaitable<void> ClusterRegistry::rejoin(std::string old_node) {
  auto delay = 100ms;
  Timer timer(strand_);
  for (;;) {
    timer.expires_after(delay);
    co_await timer.async_wait();
    Error e = co_await enter();
    if (!e) break;
    disconnect();
    Log("cluster: redis still unusable: " + e.text());
    delay = std::min<std::chrono::milliseconds>(delay * 2, 2s);
  }
  Log("cluster: redis is back; rejoined the lobby as node " + node_);
  std::vector<std::string> args{std::move(old_node), node_};
  (void)co_await run(reap, std::move(args));
}

asio::awaitable<void> ClusterRegistry::Leave() {
  co_await asio::co_spawn(strand_, leave(), asio::use_awaitable);
}

asio::awaitable<void> ClusterRegistry::leave() {
  if (!available_) co_return;
  available_ = false;
  lease_.End();
  ++generation_;
  std::vector<std::string> args{node_, node_};
  RedisReply r = co_await run(reap, std::move(args));
  Log(r.failed() ? "cluster: leaving the lobby failed: " + r.describe()
                 : "cluster: left the lobby, every id of this node released");
  disconnect();
}

// ------------------------------------------------------------------ the handlers' side

Error ClusterRegistry::RoomForAnotherId(const WSPeer& peer) const {
  std::lock_guard lock(mutex_);
  const std::size_t held = view_.IdsOf(peer.uuid_text()).size();
  if (held < limits_.max_ids_per_connection) return {};
  return Error::Make("join refused: \"" + peer.uuid_text() + "\" already holds " +
                     std::to_string(held) + " network ids");
}

Error ClusterRegistry::Serving() {
  if (available_ && lease_.Serves(Lease::Clock::now())) return {};
  return available_ ? Error::Make("this node's lease in the lobby has lapsed: nothing done")
                    : Unreachable();
}

asio::awaitable<Error> ClusterRegistry::Join(std::shared_ptr<WSPeer> peer) {
  if (Error out = Serving()) co_return out;
  const std::string token = peer->uuid_text();
  {
    std::lock_guard lock(mutex_);
    local_[token] = std::move(peer);
  }
  co_return co_await asio::co_spawn(strand_, joinHere(token), asio::use_awaitable);
}

// The join is done when its own event has been applied here: by then "I"
// and the "N" messages are handed out, and the id is in the view.
asio::awaitable<Error> ClusterRegistry::joinHere(std::string token) {
  if (!available_) co_return Unreachable();
  const std::uint64_t generation = generation_;
  std::vector<std::string> args{node_, std::move(token), openCount(), epoch_};
  RedisReply r = co_await run(join, std::move(args));
  if (r.kind == RedisReply::error && r.str.find("presumed dead") != std::string::npos)
    goOut(generation, "redis refused a join: this node was presumed dead");
  if (r.failed() || r.elements.size() != 2)
    co_return Error::Make("join failed in redis: " + r.describe());
  // A step after the snapshot numbered as if before it: the numbers went back.
  if (const std::int64_t seq = NumberIn(r.elements[1]);
      generation == generation_ && seq <= view_.snapshot_seq()) {
    goOut(generation, "the lobby's event numbers went back (a join numbered " +
                          std::to_string(seq) + ", the snapshot was at " +
                          std::to_string(view_.snapshot_seq()) + ")");
    co_return Error::Make("join not confirmed by the lobby's events");
  }
  if (!co_await applied(NumberIn(r.elements[1])))
    co_return Error::Make("join not confirmed by the lobby's events");
  co_return Error{};
}

asio::awaitable<bool> ClusterRegistry::applied(std::int64_t seq) {
  const std::uint64_t generation = generation_;
  if (view_.seq() >= seq) co_return true;
  Signal done(strand_);
  auto waiting = waiters_.emplace(seq, &done);
  if (!co_await done.Wait(limits_.cluster_command_timeout)) waiters_.erase(waiting);
  co_return generation == generation_&& view_.seq() >= seq;
}

void ClusterRegistry::fireWaiters(bool all) {
  const std::int64_t seq = view_.seq();
  while (!waiters_.empty() && (all || waiters_.begin()->first <= seq)) {
    waiters_.begin()->second->Fire();
    waiters_.erase(waiters_.begin());
  }
}

RelayRoute ClusterRegistry::Route(std::int64_t target, const WSPeer& sender) const {
  std::lock_guard lock(mutex_);
  RelayRoute route;
  if (const Holder* holder = view_.Find(target)) {
    if (holder->node != view_.self()) {
      route.target = RelayTarget{nullptr, holder->node};
    } else if (auto local = local_.find(holder->token); local != local_.end()) {
      route.target = RelayTarget{local->second, {}};
    }
  }
  std::vector<std::int64_t> own = view_.IdsOf(sender.uuid_text());
  if (!own.empty()) route.sender = own.front();
  return route;
}

// The publish is handed to the strand, which issues commands in the order
// they are handed over, so a sender's relays keep their order whether or not
// it waits for the answers. It waits only when too many are unanswered.
asio::awaitable<Error> ClusterRegistry::Forward(const std::string& node, std::int64_t target,
                                                WSMsg msg) {
  if (Error out = Serving()) co_return out;
  RelayRecord record{msg.Mtype[0], target, msg.ID, std::string(msg.Payload.json())};
  auto published = publish(RelayChannel(node), EncodeRelay(record));
  if (relays_in_flight_.fetch_add(1) >= limits_.cluster_relays_in_flight) {
    Error e = co_await asio::co_spawn(strand_, std::move(published), asio::use_awaitable);
    relays_in_flight_.fetch_sub(1);
    co_return e;
  }
  asio::co_spawn(strand_, std::move(published), [this](std::exception_ptr thrown, Error e) {
    relays_in_flight_.fetch_sub(1);
    if (thrown) e = Error::Make("relay not published: " + ExceptionText(thrown));
    if (e) Log(e.text());
  });
  co_return Error{};
}

// One command connection keeps the publishes in the order they were made.
asio::awaitable<Error> ClusterRegistry::publish(std::string channel, std::string record) {
  if (!commands_) co_return Unreachable();
  std::vector<std::string> command{"PUBLISH", std::move(channel), std::move(record)};
  RedisReply r = co_await commands_->Command(std::move(command));
  if (r.failed()) co_return Error::Make("relay not published: " + r.describe());
  co_return Error{};
}

// ------------------------------------------------------------------ events and relays

void ClusterRegistry::onMessage(std::uint64_t generation, const std::string& channel,
                                std::string message) {
  if (generation != generation_) return;
  if (channel != kLobbyChannel) {
    deliverRelay(message);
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
  applyEvent(*event);
}

// Nothing is applied past the lease: the heartbeat is about to count this
// node out, and an event now could hand a joiner an id the others may be
// releasing. An event that releases an id of this node in another node's
// step means it was reaped: counted out by the others, it is out at once.
void ClusterRegistry::applyEvent(const LobbyEvent& event) {
  if (!lease_.Holds(Lease::Clock::now())) {
    goOut(generation_, "this node's lease has lapsed");
    return;
  }
  ViewEffects effects;
  bool orphan = false;
  {
    std::lock_guard lock(mutex_);
    if (event.kind == LobbyEvent::release && event.releaser != view_.self() &&
        event.seq == view_.seq() + 1) {
      if (const Holder* holder = view_.Find(event.id); holder && holder->node == view_.self()) {
        goOut(generation_, "node " + event.releaser + " released id " + std::to_string(event.id) +
                               " of this node: it was counted out of the lobby");
        return;
      }
    }
    switch (view_.Apply(event, effects)) {
      case Applied::ok:
        break;
      case Applied::stale:
        return;
      case Applied::missed:
        goOut(generation_, "lobby events were missed (expected " + std::to_string(view_.seq() + 1) +
                               ", got " + std::to_string(event.seq) + ")");
        return;
      case Applied::rolled_back:
        goOut(generation_, "the lobby's event numbers went back (last applied " +
                               std::to_string(view_.seq()) + ", got " + std::to_string(event.seq) +
                               "): redis lost its data or failed over");
        return;
    }
    WriteLines(effects.lines);
    for (Delivery& d : effects.deliveries) {
      auto peer = local_.find(d.token);
      if (peer == local_.end()) continue;
      if (d.even_if_closed || peer->second->open()) peer->second->AnswerDetached(std::move(d.msg));
    }
    // A join of this node whose connection has been released meanwhile.
    orphan = event.kind == LobbyEvent::join && event.node == view_.self() &&
             !local_.contains(event.token);
  }
  fireWaiters(false);
  if (orphan) {
    auto release_orphan = [this](std::string token) -> asio::awaitable<void> {
      std::vector<std::string> args{node_, openCount(), std::move(token)};
      (void)co_await run(release, std::move(args));
    };
    asio::co_spawn(strand_, release_orphan(event.token), LogEscaped("cluster release"));
  }
}

void ClusterRegistry::deliverRelay(std::string_view text) {
  std::optional<RelayRecord> record = ParseRelay(text);
  if (!record) {
    Log("cluster: unreadable relay: " + Printable(text));
    return;
  }
  std::lock_guard lock(mutex_);
  if (const Holder* holder = view_.Find(record->target); holder && holder->node == view_.self()) {
    if (auto peer = local_.find(holder->token); peer != local_.end()) {
      peer->second->AnswerDetached(WSMsg{std::string(1, record->type), record->sender,
                                         json::Value::FromCanonical(std::move(record->payload))});
      return;
    }
  }
  Log("cluster: relay for id " + std::to_string(record->target) +
      " dropped: nobody on this node holds it");
}

// ------------------------------------------------------------------ housekeeping

asio::awaitable<void> ClusterRegistry::housekeeping() {
  const std::size_t batch_size = std::max<std::size_t>(1, limits_.removal_queue_capacity);
  std::vector<std::shared_ptr<WSPeer>> closed;
  for (;;) {
    closed.clear();
    if (co_await removeChan_->PopSome(closed, batch_size) == 0) co_return;
    std::vector<std::string> args{node_, openCount()};
    releaseClosed(closed, args);
    if (args.size() == 2 || !available_) continue;
    RedisReply r = co_await run(release, std::move(args));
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
void ClusterRegistry::releaseClosed(const std::vector<std::shared_ptr<WSPeer>>& closed,
                                    std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  for (const std::shared_ptr<WSPeer>& peer : closed) {
    auto joined = local_.find(peer->uuid_text());
    if (joined == local_.end()) {
      Log("peer pointer already gone");
      continue;
    }
    args.push_back(joined->first);
    local_.erase(joined);
  }
}

}  // namespace switchboard
