/*
 * Sums a metric over the shards and deals shards to threads in turn.
 */
#include "common/counters.hpp"

namespace switchboard {

std::int64_t Counters::Sum(Metric metric) const noexcept {
  std::int64_t sum = 0;
  for (const Shard& shard : shards_) {
    sum += shard.values[static_cast<std::size_t>(metric)].load(std::memory_order_relaxed);
  }
  return sum;
}

std::size_t Counters::NextShard() noexcept {
  static std::atomic<std::size_t> next{0};
  // The 65th call gets index 0 again and shares that shard.
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

}  // namespace switchboard
