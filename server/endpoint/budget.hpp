#pragma once
// A process-wide budget of bytes: what all outgoing queues hold together may
// not grow past it. Taking bytes gives a charge that gives them back when it
// is destroyed, so a message's bytes return whether it is written or dropped.
//
// Takers that find the budget spent wait in line, first come first served;
// a taker asking for more than the whole budget is charged the whole budget,
// so it waits for an empty budget instead of forever. A taker that cannot
// wait (a notification) takes room whenever there is some, even while others
// wait in line for more than is left.

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "endpoint/queue.hpp"

namespace switchboard {

class ByteBudget;

// Bytes taken from a budget; given back on destruction.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  BudgetCharge(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  BudgetCharge(BudgetCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetCharge& operator=(BudgetCharge&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BudgetCharge() { Release(); }

  std::size_t bytes() const { return bytes_; }

 private:
  inline void Release();
  ByteBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class ByteBudget {
 public:
  ByteBudget(asio::any_io_executor fallback, std::size_t total)
      : fallback_(std::move(fallback)), total_(total) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes`, waiting while the budget cannot spare them.
  asio::awaitable<BudgetCharge> Take(std::size_t bytes) {
    bytes = std::min(bytes, total_);
    if (TryReserve(bytes)) co_return BudgetCharge(this, bytes);
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, bytes](auto handler) { Wait(bytes, std::move(handler)); }, asio::use_awaitable);
    co_return BudgetCharge(this, bytes);  // reserved for us by Grant
  }

  // Takes `bytes` only if the budget can spare them now, without queueing
  // behind those in line: they wait for more than is left, and what fits
  // here is room they cannot use yet.
  std::optional<BudgetCharge> TryTake(std::size_t bytes) {
    bytes = std::min(bytes, total_);
    if (!ReserveIfRoom(bytes)) return std::nullopt;
    return BudgetCharge(this, bytes);
  }

  // Takes `bytes` at once, even past the budget: for a value that cannot
  // wait and whose number is bounded elsewhere. Takers that wait then wait
  // until enough is given back.
  BudgetCharge TakeBeyond(std::size_t bytes) {
    bytes = std::min(bytes, total_);
    used_.fetch_add(bytes);
    return BudgetCharge(this, bytes);
  }

  std::size_t used() const { return used_.load(); }

 private:
  friend class BudgetCharge;

  struct Waiter {
    std::size_t bytes;
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };

  // Without a lock unless somebody waits: then takers that can wait queue up behind.
  bool TryReserve(std::size_t bytes) {
    if (waiting_.load()) return false;
    return ReserveIfRoom(bytes);
  }

  bool ReserveIfRoom(std::size_t bytes) {
    std::size_t used = used_.load();
    while (used <= total_ - bytes) {
      if (used_.compare_exchange_weak(used, used + bytes)) return true;
    }
    return false;
  }

  template <class Handler>
  void Wait(std::size_t bytes, Handler handler) {
    std::unique_lock lock(mutex_);
    waiting_.store(true);
    auto executor = asio::get_associated_executor(handler, fallback_);
    waiters_.push_back(Waiter{bytes, std::move(executor), std::move(handler)});
    // Bytes given back after the flag was set are seen here or by that Give.
    Grant(lock);
  }

  void Give(std::size_t bytes) {
    used_.fetch_sub(bytes);
    if (!waiting_.load()) return;
    std::unique_lock lock(mutex_);
    Grant(lock);
  }

  // Reserves bytes for the waiters at the front, in order, and wakes them.
  void Grant(std::unique_lock<std::mutex>& lock) {
    std::vector<Waiter> granted;
    while (!waiters_.empty() && ReserveIfRoom(waiters_.front().bytes)) {
      granted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    if (waiters_.empty()) {
      waiters_.clear();
      waiting_.store(false);
    }
    lock.unlock();
    for (Waiter& w : granted) asio::post(w.executor, std::move(w.handler));
  }

  asio::any_io_executor fallback_;
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  LazyFifo<Waiter> waiters_;
};

void BudgetCharge::Release() {
  if (budget_ && bytes_) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace switchboard
