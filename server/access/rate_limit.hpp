#pragma once
// A token bucket for one session's messages: `rate` a second on average,
// bursts of twice that. It starts full and costs one clock read per message.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace switchboard {

class MessageRate {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` 0: no limit, and no clock read.
  explicit MessageRate(std::size_t rate)
      : MessageRate(rate, rate == 0 ? Clock::time_point() : Clock::now()) {}
  MessageRate(std::size_t rate, Clock::time_point now)
      : rate_(static_cast<double>(rate)), tokens_(2 * rate_), refilled_(now) {}

  // Takes one token for a message; false when none is left.
  bool Take() { return rate_ == 0 || TakeAt(Clock::now()); }
  bool TakeAt(Clock::time_point now) {
    const std::chrono::duration<double> elapsed = now - refilled_;
    refilled_ = now;
    tokens_ = std::min(2 * rate_, tokens_ + elapsed.count() * rate_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double rate_;
  double tokens_;
  Clock::time_point refilled_;
};

}  // namespace switchboard
