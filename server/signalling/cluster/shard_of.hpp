#pragma once
// Which shard a room lives on: a jump consistent hash (Lamping and Veach)
// of the 64-bit FNV-1a hash of its name, over the shards in the order the
// -redis list gives them. Adding a shard at the end of the list moves about
// 1/n of the rooms, each onto the new shard; no other room moves.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace switchboard {

std::uint64_t Fnv1a64(std::string_view text);
// A bucket in [0, buckets) for `key`; buckets >= 1.
std::size_t JumpConsistentHash(std::uint64_t key, std::size_t buckets);

inline std::size_t ShardOf(std::string_view room, std::size_t shards) {
  return JumpConsistentHash(Fnv1a64(room), shards);
}

}  // namespace switchboard
