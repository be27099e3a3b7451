#pragma once
// A bounded first-in-first-out queue with many producers and one consumer,
// for coroutines on any executors.
//
// Producers wait while it is full; detached producers (PushDetached) are
// parked as a value alone, so a pending notification costs only its value.
// Close() refuses everything pushed afterwards and drops the values of the
// waiting producers (each handed to the drop callback), waking them all;
// what was already queued stays there for the consumer to drain.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace switchboard {

namespace asio = boost::asio;

// A FIFO that allocates nothing until the first value arrives: std::deque
// allocates on construction, which every idle connection's queue would pay.
template <class T>
class LazyFifo {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  T& front() { return items_->front(); }
  void pop_front() { items_->pop_front(); }
  void push_back(T value) {
    if (!items_) items_.emplace();
    items_->push_back(std::move(value));
  }
  void clear() { items_.reset(); }
  auto begin() { return items_ ? items_->begin() : typename std::deque<T>::iterator{}; }
  auto end() { return items_ ? items_->end() : typename std::deque<T>::iterator{}; }

 private:
  std::optional<std::deque<T>> items_;
};

template <class T>
class BoundedQueue {
 public:
  using DropCallback = std::function<void(T&)>;

  BoundedQueue(asio::any_io_executor fallback, std::size_t capacity, DropCallback on_drop = {})
      : fallback_(std::move(fallback)), capacity_(capacity), on_drop_(std::move(on_drop)) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues the value, waiting while the queue is full. False when the queue
  // was closed: the value has then been dropped.
  asio::awaitable<bool> Push(T value) {
    if (std::optional<bool> done = TryPush(value)) co_return *done;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler, T parked) {
          WaitToPush(std::move(parked), ProducerHandler(std::move(handler), fallback_));
        },
        asio::use_awaitable, std::move(value));
  }

  // Queues the value without waiting: when the queue is full, the value waits
  // in line behind the other producers.
  void PushDetached(T value) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      Drop(value);
      return;
    }
    if (items_.size() < capacity_ && producers_.empty()) {
      items_.push_back(std::move(value));
      WakeConsumer(lock);
      return;
    }
    producers_.push_back(Producer{std::move(value), std::nullopt});
  }

  // A consumer started on demand: `on_ready` is called once, outside the
  // lock, when the first value arrives or the queue closes, whichever comes
  // first. A queue that never sees a value never starts its consumer.
  void SetOnReady(std::function<void()> on_ready) { on_ready_ = std::move(on_ready); }

  // Moves up to `max` values to `out`, waiting while the queue is empty and
  // open. Returns how many were moved: 0 only once the queue is closed and drained.
  asio::awaitable<std::size_t> PopSome(std::vector<T>& out, std::size_t max) {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (!items_.empty()) co_return TakeLocked(lock, out, max);
      if (closed_) co_return 0;
      lock.unlock();
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          [this](auto handler) { WaitToPop(ConsumerHandler(std::move(handler), fallback_)); },
          asio::use_awaitable);
    }
  }

  asio::awaitable<T> Pop() {
    std::vector<T> one;
    co_await PopSome(one, 1);
    co_return std::move(one.front());  // never closed when used this way
  }

  void Close() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    LazyFifo<Producer> refused = std::move(producers_);
    producers_.clear();
    std::optional<ConsumerHandler> consumer = std::exchange(consumer_, std::nullopt);
    bool start_consumer = StartConsumerLocked();
    lock.unlock();
    for (Producer& p : refused) {
      Drop(p.value);
      if (p.handler) Complete(std::move(*p.handler), false);
    }
    if (consumer) Complete(std::move(*consumer));
    if (start_consumer) on_ready_();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // A waiter's completion handler with the executor it resumes on.
  template <class Signature>
  struct Waiter {
    template <class Handler>
    Waiter(Handler h, const asio::any_io_executor& fallback)
        : executor(asio::get_associated_executor(h, fallback)), handler(std::move(h)) {}
    asio::any_io_executor executor;
    asio::any_completion_handler<Signature> handler;
  };
  using ProducerHandler = Waiter<void(bool)>;
  using ConsumerHandler = Waiter<void()>;
  struct Producer {
    T value;
    std::optional<ProducerHandler> handler;  // none for a detached push
  };

  // The fast path, without suspending: true when queued, false when closed,
  // none when the caller has to wait.
  std::optional<bool> TryPush(T& value) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      Drop(value);
      return false;
    }
    if (items_.size() >= capacity_ || !producers_.empty()) return std::nullopt;
    items_.push_back(std::move(value));
    WakeConsumer(lock);
    return true;
  }

  void WaitToPush(T value, ProducerHandler handler) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      Drop(value);
      Complete(std::move(handler), false);
    } else if (items_.size() < capacity_ && producers_.empty()) {
      items_.push_back(std::move(value));
      WakeConsumer(lock);
      Complete(std::move(handler), true);
    } else {
      producers_.push_back(Producer{std::move(value), std::move(handler)});
    }
  }

  void WaitToPop(ConsumerHandler handler) {
    std::unique_lock lock(mutex_);
    if (!items_.empty() || closed_) {
      lock.unlock();
      Complete(std::move(handler));
      return;
    }
    consumer_.emplace(std::move(handler));
  }

  // Takes values for the consumer, then lets waiting producers into the room made.
  std::size_t TakeLocked(std::unique_lock<std::mutex>& lock, std::vector<T>& out, std::size_t max) {
    std::size_t n = 0;
    while (n < max && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++n;
    }
    std::vector<ProducerHandler> admitted;
    while (items_.size() < capacity_ && !producers_.empty()) {
      Producer& p = producers_.front();
      items_.push_back(std::move(p.value));
      if (p.handler) admitted.push_back(std::move(*p.handler));
      producers_.pop_front();
    }
    lock.unlock();
    for (ProducerHandler& h : admitted) Complete(std::move(h), true);
    return n;
  }

  void WakeConsumer(std::unique_lock<std::mutex>& lock) {
    std::optional<ConsumerHandler> consumer = std::exchange(consumer_, std::nullopt);
    bool start_consumer = StartConsumerLocked();
    lock.unlock();
    if (consumer) Complete(std::move(*consumer));
    if (start_consumer) on_ready_();
  }

  bool StartConsumerLocked() {
    if (!on_ready_ || consumer_started_) return false;
    consumer_started_ = true;
    return true;
  }

  void Drop(T& value) {
    if (on_drop_) on_drop_(value);
  }

  // Resumes a waiter on its own executor, never inside the caller's frame.
  template <class Signature, class... Args>
  static void Complete(Waiter<Signature> waiter, Args... args) {
    asio::post(waiter.executor, [handler = std::move(waiter.handler), args...]() mutable {
      std::move(handler)(args...);
    });
  }

  asio::any_io_executor fallback_;
  const std::size_t capacity_;
  DropCallback on_drop_;
  mutable std::mutex mutex_;
  LazyFifo<T> items_;
  LazyFifo<Producer> producers_;
  std::optional<ConsumerHandler> consumer_;
  std::function<void()> on_ready_;
  bool consumer_started_ = false;
  bool closed_ = false;
};

}  // namespace switchboard
