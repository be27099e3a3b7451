/*
 * Adds to counters from many threads and checks the totals, then checks that a GaugeHold raises
 * its gauge for just as long as it lives.
 */
#include "common/counters.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace switchboard {
namespace {

// More threads than shards, so that some share one: no count is lost.
TEST(CountersTest, SumsWhatEveryThreadAdded) {
  Counters counters;
  constexpr int kThreads = Counters::kShards + 8, kAdds = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counters] {
      for (int i = 0; i < kAdds; ++i) {
        counters.Add(Metric::relayed);
        counters.Add(Metric::bytes_sent, 3);
      }
    });
  }
  // Sums are read after the joins, when no thread can still be adding.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counters.Sum(Metric::relayed), std::int64_t{kThreads} * kAdds);
  EXPECT_EQ(counters.Sum(Metric::bytes_sent), std::int64_t{kThreads} * kAdds * 3);
  // A metric nobody added to stays 0, so additions do not spill into others.
  EXPECT_EQ(counters.Sum(Metric::joins), 0);
}

TEST(GaugeHoldTest, RaisesWhileHeldAndAgainForACopy) {
  // These counters are shared by the whole process, so changes are measured from here.
  const std::int64_t base = ProcessCounters().Sum(Metric::open_metrics_connections);
  {
    GaugeHold held(Metric::open_metrics_connections);
    GaugeHold copy(held);
    EXPECT_EQ(ProcessCounters().Sum(Metric::open_metrics_connections), base + 2);
  }
  EXPECT_EQ(ProcessCounters().Sum(Metric::open_metrics_connections), base);
}

}  // namespace
}  // namespace switchboard
