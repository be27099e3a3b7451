#pragma once
// The sessions that have started and not yet ended, and a wait for the last
// of them: sessions enter and leave on their own cores, the wait runs on
// one executor, woken by the leave that brings the count to zero.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>

#include "common/awaitable.hpp"

namespace switchboard {

class SessionCount {
 public:
  explicit SessionCount(boost::asio::any_io_executor executor) : wake_(std::move(executor)) {}

  void Enter() { count_.fetch_add(1, std::memory_order_relaxed); }
  // From any core.
  void Leave() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      boost::asio::post(wake_.get_executor(), [this] { wake_.cancel(); });
    }
  }
  std::size_t count() const { return count_.load(std::memory_order_acquire); }

  // On the executor given at construction: true once no session is left,
  // false when `deadline` came first.
  boost::asio::awaitable<bool> AllEnded(std::chrono::steady_clock::time_point deadline) {
    while (count() > 0 && std::chrono::steady_clock::now() < deadline) {
      wake_.expires_at(deadline);
      co_await wake_.async_wait();
    }
    co_return count() == 0;
  }

 private:
  std::atomic<std::size_t> count_{0};
  Timer wake_;
};

}  // namespace switchboard
