#pragma once
// A bounded first-in-first-out queue with many producers and one consumer,
// for coroutines on any executors.
//
// The queue is full when it holds its capacity of values, or when the next
// value's cost (bytes, say) would take it past its byte capacity; a value
// larger than the byte capacity alone still goes into an empty queue.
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
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/counters.hpp"

namespace switchboard {

namespace asio = boost::asio;

// A FIFO that allocates nothing until the first value arrives: std::deque
// allocates on construction, which every idle connection's queue would pay.
// A pointer, not an optional, so that an idle FIFO is one word.
template <class T>
class LazyFifo {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  T& front() { return items_->front(); }
  void pop_front() { items_->pop_front(); }
  void push_back(T value) {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    items_->push_back(std::move(value));
  }
  void clear() { items_.reset(); }
  auto begin() { return items_ ? items_->begin() : typename std::deque<T>::iterator{}; }
  auto end() { return items_ ? items_->end() : typename std::deque<T>::iterator{}; }

 private:
  std::unique_ptr<std::deque<T>> items_;
};

// The cost of a value in a queue without a byte capacity.
struct NoCost {
  template <class T>
  std::size_t operator()(const T&) const {
    return 0;
  }
};

template <class T, class Cost = NoCost>
class BoundedQueue {
 public:
  using DropCallback = std::function<void(T&)>;
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  BoundedQueue(asio::any_io_executor fallback, std::size_t capacity, DropCallback on_drop = {},
               std::size_t byte_capacity = kUnlimited)
      : fallback_(std::move(fallback)),
        capacity_(capacity),
        byte_capacity_(byte_capacity),
        on_drop_(std::move(on_drop)) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues the value, waiting while the queue is full. False when the queue
  // was closed: the value has then been dropped.
  asio::awaitable<bool> Push(T value) {
    Outcome fast = Offer(value, std::nullopt, Full::leave);
    if (fast != Outcome::full) co_return fast == Outcome::queued;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler, T parked) {
          Offer(parked, ProducerHandler(std::move(handler), fallback_), Full::park);
        },
        asio::use_awaitable, std::move(value));
  }

  // Queues the value without waiting: when the queue is full, the value waits
  // in line behind the other producers. Gives the number of detached values
  // now waiting in line (0 when this one went straight into the queue).
  std::size_t PushDetached(T value) {
    std::size_t waiting = 0;
    Offer(value, std::nullopt, Full::park, &waiting);
    return waiting;
  }

  // Queues the value, or puts it in line behind the waiting producers,
  // without waiting: for a producer that must take its place inside a step
  // of its own (under its own lock) and wait for room after it. `in_line`
  // when the value waits for room: then `make_handler()` has been called
  // and the handler it gave is completed, on its associated executor, with
  // true once the value is in the queue, false once a Close dropped it.
  enum class Placed { queued, refused, in_line };
  template <class MakeHandler>
  Placed PushInLine(T value, MakeHandler make_handler) {
    Outcome fast = Offer(value, std::nullopt, Full::leave);
    if (fast != Outcome::full) return fast == Outcome::queued ? Placed::queued : Placed::refused;
    Offer(value, ProducerHandler(make_handler(), fallback_), Full::park);
    return Placed::in_line;
  }

  // A consumer started on demand: `on_ready` is called, outside the lock,
  // when the first value arrives or the queue closes, whichever comes first,
  // and so again after each TakeSomeOrStop that stopped the consumer. A
  // queue that never sees a value never starts its consumer. It is called
  // inside the push or close, under whatever lock that caller holds: it
  // should hand the start to an executor rather than run the consumer there.
  void SetOnReady(std::function<void()> on_ready) { on_ready_ = std::move(on_ready); }

  // Keeps `gauge` raised by the number of detached values waiting for room.
  void CountDetachedWaitingOn(Metric gauge) {
    std::lock_guard lock(mutex_);
    waiting_gauge_ = gauge;
    counts_waiting_ = true;
  }

  // Moves up to `max` values, and no more than `max_cost` of cost (but at
  // least one value), to `out`, waiting while the queue is empty and open.
  // Returns how many were moved: 0 only once the queue is closed and drained.
  // The queue has one consumer: a second one waiting at the same time is a
  // programming error and aborts the process.
  asio::awaitable<std::size_t> PopSome(std::vector<T>& out, std::size_t max,
                                       std::size_t max_cost = kUnlimited) {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (!items_.empty()) co_return TakeLocked(lock, out, max, max_cost);
      if (closed_) co_return 0;
      lock.unlock();
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          [this](auto handler) { WaitToPop(ConsumerHandler(std::move(handler), fallback_)); },
          asio::use_awaitable);
    }
  }

  // For a consumer started on demand (SetOnReady): moves values as PopSome
  // does, without waiting. None when the queue is empty and open: the
  // consumer then counts as stopped, and the next value, or the close,
  // starts one again; so a consumer need not stay while there is nothing to
  // take. 0 once the queue is closed and drained.
  std::optional<std::size_t> TakeSomeOrStop(std::vector<T>& out, std::size_t max,
                                            std::size_t max_cost = kUnlimited) {
    std::unique_lock lock(mutex_);
    if (!items_.empty()) return TakeLocked(lock, out, max, max_cost);
    if (closed_) return 0;
    consumer_started_ = false;
    items_.clear();  // a stopped consumer's queue holds no block of values
    return std::nullopt;
  }

  // The next value; none once the queue is closed and drained.
  asio::awaitable<std::optional<T>> Pop() {
    std::vector<T> one;
    if (co_await PopSome(one, 1) == 0) co_return std::nullopt;
    co_return std::move(one.front());
  }

  void Close() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    LazyFifo<Producer> refused = std::move(producers_);
    producers_.clear();
    CountWaiting(-static_cast<std::int64_t>(std::exchange(detached_waiting_, 0)));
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

  // Values in the queue, not counting those waiting in line for room.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // True when nothing is queued and nobody waits in line.
  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty() && producers_.empty();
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

  enum class Outcome { queued, refused, parked, full };
  enum class Full { leave, park };  // what to do with a value that finds the queue full

  // The one way in for every push. A closed queue drops the value; a queue
  // with room (and nobody ahead in line) takes it; a full one parks it with
  // the handler (none for a detached push), or leaves it with the caller.
  // A given handler is completed here unless the value was parked. A parked
  // detached value reports how many such values now wait in `detached_waiting`.
  Outcome Offer(T& value, std::optional<ProducerHandler> handler, Full when_full,
                std::size_t* detached_waiting = nullptr) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      Drop(value);
      if (handler) Complete(std::move(*handler), false);
      return Outcome::refused;
    }
    if (producers_.empty() && HasRoomLocked(value)) {
      bytes_ += cost_(value);
      items_.push_back(std::move(value));
      WakeConsumer(lock);
      if (handler) Complete(std::move(*handler), true);
      return Outcome::queued;
    }
    if (when_full == Full::leave) return Outcome::full;
    if (!handler) {
      ++detached_waiting_;
      CountWaiting(1);
      if (detached_waiting) *detached_waiting = detached_waiting_;
    }
    producers_.push_back(Producer{std::move(value), std::move(handler)});
    return Outcome::parked;
  }

  void CountWaiting(std::int64_t change) {
    if (counts_waiting_ && change != 0) CountUp(waiting_gauge_, change);
  }

  bool HasRoomLocked(const T& value) const {
    return items_.size() < capacity_ &&
           (items_.empty() || cost_(value) <= byte_capacity_ - std::min(bytes_, byte_capacity_));
  }

  void WaitToPop(ConsumerHandler handler) {
    std::unique_lock lock(mutex_);
    if (!items_.empty() || closed_) {
      lock.unlock();
      Complete(std::move(handler));
      return;
    }
    if (consumer_) {
      std::fputs("BoundedQueue: a second consumer waits; the queue has one consumer\n", stderr);
      std::abort();
    }
    consumer_.emplace(std::move(handler));
  }

  // Takes values for the consumer, then lets waiting producers into the room made.
  std::size_t TakeLocked(std::unique_lock<std::mutex>& lock, std::vector<T>& out, std::size_t max,
                         std::size_t max_cost) {
    std::size_t n = 0, taken_cost = 0;
    while (n < max && !items_.empty()) {
      std::size_t c = cost_(items_.front());
      if (n > 0 && (taken_cost >= max_cost || c > max_cost - taken_cost)) break;
      taken_cost += c;
      bytes_ -= c;
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++n;
    }
    std::vector<ProducerHandler> admitted;
    while (!producers_.empty() && HasRoomLocked(producers_.front().value)) {
      Producer& p = producers_.front();
      bytes_ += cost_(p.value);
      items_.push_back(std::move(p.value));
      if (p.handler) {
        admitted.push_back(std::move(*p.handler));
      } else {
        --detached_waiting_;
        CountWaiting(-1);
      }
      producers_.pop_front();
    }
    if (producers_.empty()) producers_.clear();  // a line of waiters may have been long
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
  const std::size_t byte_capacity_;
  [[no_unique_address]] Cost cost_;
  DropCallback on_drop_;
  mutable std::mutex mutex_;
  LazyFifo<T> items_;
  std::size_t bytes_ = 0;  // the cost of what is in items_
  LazyFifo<Producer> producers_;
  std::size_t detached_waiting_ = 0;  // producers_ entries without a handler
  std::optional<ConsumerHandler> consumer_;
  std::function<void()> on_ready_;
  bool consumer_started_ = false;
  bool closed_ = false;
  bool counts_waiting_ = false;
  Metric waiting_gauge_{};
};

}  // namespace switchboard
