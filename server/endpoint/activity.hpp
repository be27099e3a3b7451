#pragma once
// What a connection is waiting for, and since when: written on the
// connection's core, read by the sweep that pings quiet clients and ends
// vanished and stuck ones. A few atomic words per connection, no timer.

#include <algorithm>
#include <atomic>
#include <chrono>

namespace switchboard {

class Activity {
 public:
  using Clock = std::chrono::steady_clock;

  // --- On the connection's core.
  // The session waits for the client: the silence clock runs from now on,
  // unless it already runs.
  void WaitingForInput() {
    if (input_since_.load(std::memory_order_relaxed) == kNone)
      input_since_.store(Now(), std::memory_order_relaxed);
  }
  // Bytes arrived: the client is not silent, and a later silence earns a ping again.
  void InputArrived() {
    input_since_.store(kNone, std::memory_order_relaxed);
    pinged_.store(false, std::memory_order_relaxed);
  }
  // Bytes wait for the socket: the stall clock runs from now (again after
  // every byte the socket accepts).
  void WriteWaiting() { write_since_.store(Now(), std::memory_order_relaxed); }
  void WriteDone() { write_since_.store(kNone, std::memory_order_relaxed); }

  // --- Anywhere.
  // How long the session has waited for input without a byte; zero while it
  // does something else, such as waiting for room in another's queue.
  Clock::duration Silence(Clock::time_point now) const { return Since(input_since_, now); }
  // How long bytes have waited for the socket without one being accepted.
  Clock::duration WriteStall(Clock::time_point now) const { return Since(write_since_, now); }
  // True once per silence: the caller sends the ping.
  bool TakePing() { return !pinged_.exchange(true, std::memory_order_relaxed); }

 private:
  using Ticks = Clock::rep;
  static constexpr Ticks kNone = 0;
  static Ticks Now() { return Clock::now().time_since_epoch().count() | 1; }  // never kNone
  static Clock::duration Since(const std::atomic<Ticks>& since, Clock::time_point now) {
    Ticks t = since.load(std::memory_order_relaxed);
    if (t == kNone) return Clock::duration::zero();
    return std::max(Clock::duration::zero(), now - Clock::time_point(Clock::duration(t)));
  }

  std::atomic<Ticks> input_since_{kNone};
  std::atomic<Ticks> write_since_{kNone};
  std::atomic<bool> pinged_{false};
};

}  // namespace switchboard
