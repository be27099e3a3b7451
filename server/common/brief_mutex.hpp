#pragma once
// A mutex for sections a few hundred nanoseconds long that a few threads
// take at once. A thread that finds it held spins a little before it sleeps:
// a sleep and its wake-up cost two system calls and a switch, far more than
// the section it waits for. Sleeping and waking are the futex's, through
// atomic wait and notify. Never held across a suspension point.

#include <atomic>
#include <cstdint>

namespace switchboard {

class BriefMutex {
 public:
  void lock() {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (try_lock()) return;
      Pause();
    }
    // Marked as waited for, so that the unlock wakes a sleeper.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree)
      state_.wait(kContended, std::memory_order_relaxed);
  }
  bool try_lock() {
    std::uint32_t free = kFree;
    return state_.load(std::memory_order_relaxed) == kFree &&
           state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0, kHeld = 1, kContended = 2;
  static constexpr int kSpins = 64;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace switchboard
