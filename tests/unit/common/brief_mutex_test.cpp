#include "common/brief_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace switchboard {
namespace {

// More threads than cores, so that holders are preempted and waiters sleep:
// no update is lost and no waiter is left asleep.
TEST(BriefMutexTest, KeepsEverySectionWholeAndWakesEveryWaiter) {
  BriefMutex mutex;
  std::uint64_t a = 0, b = 0;  // equal outside the sections
  const int threads_n = static_cast<int>(std::thread::hardware_concurrency()) + 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mutex);
        ++a;
        if (i % 64 == 0) std::this_thread::yield();  // a long section now and then
        ++b;
        EXPECT_EQ(a, b);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(a, std::uint64_t(threads_n) * kRounds);
  EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace switchboard
