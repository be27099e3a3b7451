#pragma once
// The lobby shared over several Redis shards: each room lives on one shard,
// chosen from its name (shard_of.hpp), and everything of that room (its ids,
// events and the relays between its members) goes through that shard's
// ClusterLobby, as with a single Redis. Each shard's lobby keeps its own node
// membership and lease, so a shard that is down takes down only its rooms.
// With one URL it is that URL's lobby, and nothing else changes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "signalling/cluster/cluster_lobby.hpp"

namespace switchboard {

class ShardedLobby : public Lobby {
 public:
  // One shard per URL, in the order given; `shown` is each as it may be
  // logged. Shard i's Redis connections and steps run on a strand of
  // `core_of(i)`; housekeeping runs on `io`.
  using CoreOf = std::function<boost::asio::io_context&(std::size_t shard)>;
  ShardedLobby(std::vector<RedisUrl> urls, std::vector<std::string> shown,
               std::shared_ptr<ClosedPeerQueue> closed_peers, Endpoint& endpoint,
               boost::asio::io_context& io, const CoreOf& core_of, const Limits& limits);

  // Joins every shard's lobby, then starts releasing closed peers' ids; the
  // error says which shard cannot be used.
  boost::asio::awaitable<Error> Start();
  // Whether some shard's lobby is up (a node that can serve any room).
  bool Available() const;
  // Whether the lobby of the room's shard is up.
  bool AvailableFor(const std::string& room) const;
  // A graceful stop: releases every id of this node on every shard.
  boost::asio::awaitable<void> Leave();

  Error Serving(const Peer& peer) override;

 protected:
  std::size_t IdsHeldBy(const Peer& peer) const override;
  Error RoomAdmits(const Peer& peer) const override;
  boost::asio::awaitable<Error> AssignId(std::shared_ptr<Peer> peer) override;
  RelayRoute Route(std::int64_t target, const Peer& sender, Envelope& relay,
                   BudgetCharge& charge) override;
  boost::asio::awaitable<void> ReleaseClosed(
      const std::vector<std::shared_ptr<Peer>>& closed) override;

 private:
  ClusterLobby& ShardFor(const std::string& room) const;

  std::vector<std::unique_ptr<ClusterLobby>> shards_;
  boost::asio::any_io_executor executor_;  // housekeeping's
};

}  // namespace switchboard
