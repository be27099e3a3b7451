#pragma once
// The id table of a lobby that several nodes share through one Redis. The
// table itself lives in Redis and changes only through the scripts of
// scripts.hpp; each node keeps a view of it fed by the lobby's events, and
// answers lookups from that view. Relays to a holder on another node travel
// on that node's relay channel.
//
// What runs where: the Redis connections, the event stream, housekeeping
// and the heartbeat run on one executor (`executor`, a strand); handlers
// run on their connections' strands and cross to it with co_spawn. The
// view and the table of this node's connections are shared under one
// mutex, never held across a suspension; notifications are handed out
// under it with AnswerDetached, which never waits.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/limits.hpp"
#include "endpoint/server.hpp"
#include "main/cluster/events.hpp"
#include "main/cluster/heartbeat.hpp"
#include "main/cluster/hiredis_asio.hpp"
#include "main/cluster/lobby_view.hpp"
#include "main/cluster/redis_url.hpp"
#include "main/cluster/signal.hpp"
#include "main/lobby.hpp"

namespace switchboard {

class ClusterRegistry : public Lobby {
 public:
  // `shown_url` is the URL as it may be logged (without its password).
  ClusterRegistry(RedisUrl url, std::string shown_url, std::shared_ptr<RemovalQueue> removeChan,
                  WSServer& wsserver, boost::asio::any_io_executor executor, const Limits& limits);

  // Connects, joins the lobby as a new node and starts housekeeping and the
  // heartbeat; the error says why Redis cannot be used.
  boost::asio::awaitable<Error> Start();
  // False while this node is out of the lobby (Redis unreachable), its lease
  // has lapsed or the lobby is settling: upgrades are refused.
  bool Available() const { return available_ && lease_.Serves(Lease::Clock::now()); }
  // A graceful stop: releases every id of this node at once.
  boost::asio::awaitable<void> Leave();

  Error Serving() override;
  Error RoomForAnotherId(const WSPeer& peer) const override;
  boost::asio::awaitable<Error> Join(std::shared_ptr<WSPeer> peer) override;
  RelayRoute Route(std::int64_t target, const WSPeer& sender) const override;
  boost::asio::awaitable<Error> Forward(const std::string& node, std::int64_t target,
                                        WSMsg msg) override;

 private:
  enum Script { hello, join, release, beat, reap, script_count };

  boost::asio::awaitable<Error> start();
  boost::asio::awaitable<Error> enter();
  boost::asio::awaitable<Error> connect();
  boost::asio::awaitable<Error> loadScripts();
  boost::asio::awaitable<Error> greet();
  boost::asio::awaitable<RedisReply> run(Script script, std::vector<std::string> args);
  boost::asio::awaitable<void> leave();
  boost::asio::awaitable<void> rejoin(std::string old_node);
  boost::asio::awaitable<void> housekeeping();
  boost::asio::awaitable<Error> joinHere(std::string token);
  boost::asio::awaitable<Error> publish(std::string channel, std::string record);
  boost::asio::awaitable<bool> applied(std::int64_t seq);
  void settle(Lease::Clock::time_point sent, std::chrono::milliseconds settling);
  void startHeartbeat();
  void releaseClosed(const std::vector<std::shared_ptr<WSPeer>>& closed,
                     std::vector<std::string>& args);

  void onMessage(std::uint64_t generation, const std::string& channel, std::string message);
  void applyEvent(const LobbyEvent& event);
  void deliverRelay(std::string_view text);
  void fireWaiters(bool all);
  // Counts this node out of the lobby, unless it has already rejoined since
  // `generation`: its lease ends at once, its sessions right after. On the strand.
  void goOut(std::uint64_t generation, std::string reason);
  void disconnect();
  std::string openCount() const;

  const RedisUrl url_;
  const std::string shown_url_;
  std::shared_ptr<RemovalQueue> removeChan_;
  WSServer& wsserver_;
  boost::asio::any_io_executor strand_;
  const Limits& limits_;

  // On the strand.
  std::unique_ptr<RedisConnection> commands_, subscriber_;
  std::uint64_t generation_ = 0;  // one per membership of the lobby
  std::string node_, epoch_;
  std::array<std::string, script_count> shas_;
  bool synced_ = false;
  std::vector<LobbyEvent> early_;  // events that came before the snapshot
  std::multimap<std::int64_t, Signal*> waiters_;
  std::atomic<bool> available_{false};
  Lease lease_;                                   // written on the strand, read by every handler
  std::atomic<std::size_t> relays_in_flight_{0};  // published, not yet answered

  mutable std::mutex mutex_;  // guards the two below
  LobbyView view_;
  // This node's connections that joined, by token (the UUID's text).
  std::unordered_map<std::string, std::shared_ptr<WSPeer>> local_;
};

}  // namespace switchboard
