#pragma once
// A one-shot event that a coroutine waits for, with a time limit. Fire and
// Wait must be called on the same executor.

#include <chrono>

#include "common/awaitable.hpp"

namespace switchboard {

class Signal {
 public:
  explicit Signal(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  void Fire() {
    fired_ = true;
    timer_.cancel();
  }
  // True when fired, false when the limit came first.
  asio::awaitable<bool> Wait(std::chrono::milliseconds limit) {
    if (fired_) co_return true;
    timer_.expires_after(limit);
    co_await timer_.async_wait();
    co_return fired_;
  }

 private:
  Timer timer_;
  bool fired_ = false;
};

}  // namespace switchboard
