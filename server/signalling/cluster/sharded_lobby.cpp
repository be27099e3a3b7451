/*
 * Spreads the lobby over one ClusterLobby per Redis URL and holds no id table of its own. The
 * steps for a peer or a room go through ShardFor, which hashes the room's name, while Start, Leave
 * and Available walk over the shards. Housekeeping runs once for them all, and ReleaseClosed
 * splits each of its batches by shard.
 */
#include "signalling/cluster/sharded_lobby.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>

#include "common/log.hpp"
#include "common/spawn.hpp"
#include "signalling/cluster/shard_of.hpp"

namespace switchboard {
namespace asio = boost::asio;

ShardedLobby::ShardedLobby(std::vector<RedisUrl> urls, std::vector<std::string> shown,
                           std::shared_ptr<ClosedPeerQueue> closed_peers, Endpoint& endpoint,
                           asio::io_context& io, const CoreOf& core_of, const Limits& limits)
    : Lobby(closed_peers, limits), executor_(io.get_executor()) {
  const std::size_t count = urls.size();
  for (std::size_t i = 0; i < count; ++i) {
    ClusterLobby::RoomFilter mine;
    // The same ShardOf as in ShardFor, so a shard's filter accepts just the rooms that are routed
    // to it. With one shard the filter stays empty.
    if (count > 1) mine = [i, count](const std::string& room) { return ShardOf(room, count) == i; };
    // Moves out of both lists by the same index, so `shown` needs an entry for each URL.
    shards_.push_back(std::make_unique<ClusterLobby>(
        std::move(urls[i]), std::move(shown[i]), closed_peers, endpoint,
        asio::make_strand(core_of(i)), limits, std::move(mine)));
  }
  // The room limit counts a node's rooms over every shard.
  if (count > 1) {
    // A second pass, once all shards exist. Each is told the rooms of the others only: with 4, 1
    // and 2 rooms served, shard 0 gets 3.
    for (std::size_t i = 0; i < count; ++i) {
      shards_[i]->CountRoomsElsewhere([this, i] {
        std::size_t rooms = 0;
        for (std::size_t j = 0; j < shards_.size(); ++j)
          rooms += j == i ? 0 : shards_[j]->RoomsServed();
        return rooms;
      });
    }
  }
}

ClusterLobby& ShardedLobby::ShardFor(const std::string& room) const {
  return *shards_[shards_.size() == 1 ? 0 : ShardOf(room, shards_.size())];
}

asio::awaitable<Error> ShardedLobby::Start() {
  for (const std::unique_ptr<ClusterLobby>& shard : shards_) {
    // Shards are joined one after another; the first failure ends the start, with later shards
    // untried and housekeeping not begun.
    if (Error e = co_await shard->Start()) co_return e;
  }
  // The coroutine works on this object, so the lobby must outlive it.
  asio::co_spawn(executor_, Housekeeping(), [](std::exception_ptr failure) {
    if (!failure) return;  // the queue of closed peers was closed: the process is stopping
    Log("housekeeping failed, no id could be released any more: " + ExceptionText(failure));
    // _Exit runs no destructors or exit handlers, so the line just logged has to be flushed first.
    FlushOutput();
    std::_Exit(1);
  });
  co_return Error{};
}

bool ShardedLobby::Available() const {
  for (const std::unique_ptr<ClusterLobby>& shard : shards_) {
    if (shard->Available()) return true;
  }
  return false;
}

bool ShardedLobby::AvailableFor(const std::string& room) const {
  return ShardFor(room).Available();
}

asio::awaitable<void> ShardedLobby::Leave() {
  for (const std::unique_ptr<ClusterLobby>& shard : shards_) co_await shard->Leave();
}

Error ShardedLobby::Serving(const Peer& peer) { return ShardFor(peer.room()).Serving(peer); }

std::size_t ShardedLobby::IdsHeldBy(const Peer& peer) const {
  return ShardFor(peer.room()).IdsHeldBy(peer);
}

Error ShardedLobby::RoomAdmits(const Peer& peer) const {
  return ShardFor(peer.room()).RoomAdmits(peer);
}

asio::awaitable<Error> ShardedLobby::AssignId(std::shared_ptr<Peer> peer) {
  // Looked up before the peer is moved from; afterwards `peer` could no longer be asked for its
  // room.
  ClusterLobby& shard = ShardFor(peer->room());
  co_return co_await shard.AssignId(std::move(peer));
}

RelayRoute ShardedLobby::Route(std::int64_t target, const Peer& sender, Envelope& relay,
                               BudgetCharge& charge) {
  return ShardFor(sender.room()).Route(target, sender, relay, charge);
}

// Each shard releases its own rooms' peers, on its own executor.
asio::awaitable<void> ShardedLobby::ReleaseClosed(
    const std::vector<std::shared_ptr<Peer>>& closed) {
  if (shards_.size() == 1) {
    co_await shards_[0]->ReleaseBatch(closed);
    co_return;
  }
  // One group per shard, with the peers of each group in the order of the batch. Shards with an
  // empty group are not called.
  std::vector<std::vector<std::shared_ptr<Peer>>> by_shard(shards_.size());
  for (const std::shared_ptr<Peer>& peer : closed)
    by_shard[ShardOf(peer->room(), shards_.size())].push_back(peer);
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    if (!by_shard[i].empty()) co_await shards_[i]->ReleaseBatch(std::move(by_shard[i]));
  }
}

}  // namespace switchboard
