/*
 * Maps a room's name to a shard number in two pure steps, so equal names and shard counts give
 * equal shards.
 */
#include "signalling/cluster/shard_of.hpp"

namespace switchboard {

std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::size_t JumpConsistentHash(std::uint64_t key, std::size_t buckets) {
  std::int64_t bucket = -1, next = 0;
  while (next < static_cast<std::int64_t>(buckets)) {
    // Holds the last jump inside the range. The factor below is at least 1, so `next` always grows
    // past it.
    bucket = next;
    key = key * 2862933555777941757ULL + 1;
    next = static_cast<std::int64_t>(
        static_cast<double>(bucket + 1) *
        (static_cast<double>(1LL << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::size_t>(bucket);
}

}  // namespace switchboard
