#include "endpoint/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "endpoint/budget.hpp"

namespace switchboard {
namespace {

using Queue = BoundedQueue<int>;

// Coroutines take what they use as parameters: a lambda's captures would
// die with the lambda while the coroutine is still suspended.
asio::awaitable<void> PushAndRecord(Queue& queue, int value, std::vector<int>& done) {
  co_await queue.Push(value);
  done.push_back(value);
}

asio::awaitable<void> PushAndKeepResult(Queue& queue, int value, std::vector<bool>& results) {
  results.push_back(co_await queue.Push(value));
}

asio::awaitable<void> PopInto(Queue& queue, std::vector<int>& out, std::size_t max,
                              std::size_t* got = nullptr) {
  std::size_t n = co_await queue.PopSome(out, max);
  if (got) *got = n;
}

asio::awaitable<void> PopUntil(Queue& queue, std::vector<int>& out, std::size_t count) {
  while (out.size() < count) co_await queue.PopSome(out, 64);
}

// Runs coroutines on one thread until every one of them is done or waiting.
struct Loop {
  asio::io_context io;
  void Spawn(asio::awaitable<void> coroutine) {
    asio::co_spawn(io, std::move(coroutine), asio::detached);
  }
  void Settle() {
    do io.restart();
    while (io.poll() > 0);
  }
};

TEST(BoundedQueue, ProducerWaitsWhileFullAndValuesKeepTheirOrder) {
  Loop loop;
  Queue queue(loop.io.get_executor(), 2);
  std::vector<int> pushed_done;
  for (int i = 0; i < 4; ++i) loop.Spawn(PushAndRecord(queue, i, pushed_done));
  loop.Settle();
  EXPECT_EQ(pushed_done, (std::vector<int>{0, 1}));  // 2 and 3 wait for room
  EXPECT_EQ(queue.size(), 2u);

  std::vector<int> popped;
  loop.Spawn(PopInto(queue, popped, 1));
  loop.Settle();
  EXPECT_EQ(popped, (std::vector<int>{0}));
  EXPECT_EQ(pushed_done, (std::vector<int>{0, 1, 2}));  // one admitted into the room made

  loop.Spawn(PopUntil(queue, popped, 4));
  loop.Settle();
  EXPECT_EQ(popped, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BoundedQueue, DetachedPushesWaitInLineBehindWaitingProducers) {
  Loop loop;
  Queue queue(loop.io.get_executor(), 1);
  queue.PushDetached(1);
  std::vector<int> done;
  loop.Spawn(PushAndRecord(queue, 2, done));
  loop.Settle();
  queue.PushDetached(3);
  std::vector<int> popped;
  loop.Spawn(PopUntil(queue, popped, 3));
  loop.Settle();
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 3}));
}

// A value placed in line keeps its place among the other producers; its
// handler says when it got into the queue, or that a Close dropped it.
TEST(BoundedQueue, PushInLineTakesItsPlaceAtOnceAndIsToldLater) {
  Loop loop;
  Queue queue(loop.io.get_executor(), 1);
  std::vector<int> told;
  auto place = [&](int value) {
    return queue.PushInLine(value, [&told, value] {
      return [&told, value](bool admitted) { told.push_back(admitted ? value : -value); };
    });
  };
  EXPECT_EQ(place(1), Queue::Placed::queued);
  std::vector<int> done;
  loop.Spawn(PushAndRecord(queue, 2, done));
  loop.Settle();
  EXPECT_EQ(place(3), Queue::Placed::in_line);
  queue.PushDetached(4);
  EXPECT_EQ(place(5), Queue::Placed::in_line);
  loop.Settle();
  EXPECT_TRUE(told.empty());

  std::vector<int> popped;
  loop.Spawn(PopUntil(queue, popped, 3));
  loop.Settle();
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(told, (std::vector<int>{3}));
  queue.Close();  // 4 is in the queue; 5 still waits and is dropped
  loop.Settle();
  EXPECT_EQ(told, (std::vector<int>{3, -5}));
  EXPECT_EQ(place(6), Queue::Placed::refused);
}

TEST(BoundedQueue, ConsumerWakesForAValuePushedLater) {
  Loop loop;
  Queue queue(loop.io.get_executor(), 10);
  std::vector<int> popped;
  loop.Spawn(PopInto(queue, popped, 10));
  loop.Settle();
  EXPECT_TRUE(popped.empty());
  queue.PushDetached(7);
  loop.Settle();
  EXPECT_EQ(popped, (std::vector<int>{7}));
}

TEST(BoundedQueue, CloseDropsWaitersAndLaterPushesButKeepsWhatWasQueued) {
  Loop loop;
  std::vector<int> dropped;
  Queue queue(loop.io.get_executor(), 1, [&](int& v) { dropped.push_back(v); });
  std::vector<bool> results;
  for (int i = 1; i <= 2; ++i) loop.Spawn(PushAndKeepResult(queue, i, results));
  loop.Settle();
  queue.PushDetached(3);
  EXPECT_EQ(results, (std::vector<bool>{true}));  // 2 and 3 wait

  queue.Close();
  loop.Settle();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));  // the waiting producer is woken
  queue.PushDetached(4);
  loop.Spawn(PushAndKeepResult(queue, 5, results));
  loop.Settle();
  EXPECT_EQ(results.back(), false);  // no waiting on a closed queue
  EXPECT_EQ(dropped, (std::vector<int>{2, 3, 4, 5}));

  std::vector<int> popped;
  std::size_t last = 99;
  loop.Spawn(PopInto(queue, popped, 10));
  loop.Settle();
  loop.Spawn(PopInto(queue, popped, 10, &last));
  loop.Settle();
  EXPECT_EQ(popped, (std::vector<int>{1}));  // drained after the close
  EXPECT_EQ(last, 0u);                       // then the end
}

TEST(BoundedQueue, CloseWakesAWaitingConsumer) {
  Loop loop;
  Queue queue(loop.io.get_executor(), 1);
  std::size_t got = 99;
  std::vector<int> popped;
  loop.Spawn(PopInto(queue, popped, 1, &got));
  loop.Settle();
  queue.Close();
  loop.Settle();
  EXPECT_EQ(got, 0u);
}

// Half the values pushed with waiting, half detached, in one order.
asio::awaitable<void> ProduceMixed(Queue& queue, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    if (i % 2) {
      co_await queue.Push(i);
    } else {
      queue.PushDetached(i);
    }
  }
}

// Many producers on a pool of threads, each on its own strand, one consumer:
// every value arrives exactly once and each producer's values stay in order.
TEST(BoundedQueue, ManyProducersOnManyThreads) {
  constexpr int kProducers = 16, kEach = 2000;
  asio::thread_pool pool(4);
  Queue queue(pool.get_executor(), 10);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(asio::make_strand(pool), ProduceMixed(queue, p * kEach, kEach), asio::detached);
  }
  std::vector<int> all;
  std::promise<void> finished;
  asio::co_spawn(asio::make_strand(pool), PopUntil(queue, all, kProducers * kEach),
                 [&](std::exception_ptr) { finished.set_value(); });
  finished.get_future().get();
  pool.join();
  std::vector<int> next(kProducers, 0);
  for (int v : all) {
    int p = v / kEach;
    ASSERT_EQ(v % kEach, next[p]) << "producer " << p << " out of order";
    ++next[p];
  }
}

}  // namespace
}  // namespace switchboard

namespace switchboard {
namespace {

// A consumer started on demand is started once: by the first value, or by
// the close of a queue that never saw one.
TEST(BoundedQueue, OnReadyStartsTheConsumerOnce) {
  asio::io_context io;
  for (bool with_value : {true, false}) {
    Queue queue(io.get_executor(), 10);
    int starts = 0;
    queue.SetOnReady([&] { ++starts; });
    EXPECT_EQ(starts, 0);
    if (with_value) {
      queue.PushDetached(1);
      queue.PushDetached(2);
    }
    queue.Close();
    EXPECT_EQ(starts, 1) << (with_value ? "with values" : "closed empty");
  }
}

// A consumer that stopped on an empty queue is started again by the next
// value, or by the close, so that the drain still ends; one that is running
// is never started a second time.
TEST(BoundedQueue, OnReadyStartsAStoppedConsumerAgain) {
  asio::io_context io;
  Queue queue(io.get_executor(), 10);
  int starts = 0;
  queue.SetOnReady([&] { ++starts; });
  std::vector<int> out;
  queue.PushDetached(1);
  queue.PushDetached(2);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(queue.TakeSomeOrStop(out, 10), std::optional<std::size_t>(2));
  queue.PushDetached(3);  // found the consumer running
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(queue.TakeSomeOrStop(out, 10), std::optional<std::size_t>(1));
  EXPECT_EQ(queue.TakeSomeOrStop(out, 10), std::nullopt);  // stopped
  queue.PushDetached(4);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(queue.TakeSomeOrStop(out, 10), std::optional<std::size_t>(1));
  EXPECT_EQ(queue.TakeSomeOrStop(out, 10), std::nullopt);
  queue.Close();
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(queue.TakeSomeOrStop(out, 10), std::optional<std::size_t>(0));  // closed and drained
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace switchboard

namespace switchboard {
namespace {

asio::awaitable<void> PopOne(Queue& queue, std::optional<std::optional<int>>& got) {
  got = co_await queue.Pop();
}

// Pop gives the values left after a close, then reports the end instead of
// reading an empty buffer.
TEST(BoundedQueue, PopReportsTheEndOfAClosedQueue) {
  Loop loop;
  Queue queue(loop.io.get_executor(), 4);
  queue.PushDetached(1);
  queue.Close();
  for (std::optional<int> expected : {std::optional<int>(1), std::optional<int>()}) {
    std::optional<std::optional<int>> got;
    loop.Spawn(PopOne(queue, got));
    loop.Settle();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
}

void TwoConsumersWaitAtOnce() {
  Loop loop;
  Queue queue(loop.io.get_executor(), 4);
  std::vector<int> first, second;
  loop.Spawn(PopInto(queue, first, 1));
  loop.Spawn(PopInto(queue, second, 1));
  loop.Settle();
}

TEST(BoundedQueueDeathTest, ASecondWaitingConsumerAborts) {
  EXPECT_DEATH(TwoConsumersWaitAtOnce(), "one consumer");
}

// The cost of a value is the value itself, as bytes.
struct IntCost {
  std::size_t operator()(int v) const { return static_cast<std::size_t>(v); }
};
using CostQueue = BoundedQueue<int, IntCost>;

asio::awaitable<void> PushCosted(CostQueue& queue, int value, std::vector<int>& done) {
  co_await queue.Push(value);
  done.push_back(value);
}

asio::awaitable<void> PopCosted(CostQueue& queue, std::vector<int>& out, std::size_t max_cost) {
  co_await queue.PopSome(out, 100, max_cost);
}

// Producers wait while the next value's bytes do not fit; a value larger
// than the whole byte capacity goes into an empty queue alone.
TEST(BoundedQueue, ByteCapacityHoldsBackProducersButPassesOneLargeValue) {
  Loop loop;
  CostQueue queue(loop.io.get_executor(), 100, {}, 10);
  std::vector<int> done;
  for (int v : {4, 5, 2, 30, 1}) loop.Spawn(PushCosted(queue, v, done));
  loop.Settle();
  EXPECT_EQ(done, (std::vector<int>{4, 5}));  // 2 would make 11 bytes; the rest wait behind it

  std::vector<int> popped;
  loop.Spawn(PopCosted(queue, popped, 100));
  loop.Settle();
  EXPECT_EQ(popped, (std::vector<int>{4, 5}));
  EXPECT_EQ(done, (std::vector<int>{4, 5, 2}));  // 30 does not fit beside 2

  loop.Spawn(PopCosted(queue, popped, 100));
  loop.Settle();
  EXPECT_EQ(done, (std::vector<int>{4, 5, 2, 30}));  // alone in the queue, past the capacity
  loop.Spawn(PopCosted(queue, popped, 100));
  loop.Settle();
  EXPECT_EQ(done, (std::vector<int>{4, 5, 2, 30, 1}));
}

// A consumer's batch stops at its byte limit, but always takes one value.
TEST(BoundedQueue, PopSomeStopsAtItsByteLimit) {
  Loop loop;
  CostQueue queue(loop.io.get_executor(), 100);
  for (int v : {3, 3, 3, 20, 1}) queue.PushDetached(v);
  std::vector<std::vector<int>> batches;
  for (int i = 0; i < 3; ++i) {
    batches.emplace_back();
    loop.Spawn(PopCosted(queue, batches.back(), 7));
    loop.Settle();
  }
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{3, 3}, {3}, {20}}));
}

TEST(BoundedQueue, PushDetachedCountsTheDetachedValuesWaitingInLine) {
  Loop loop;
  Queue queue(loop.io.get_executor(), 1);
  std::vector<std::size_t> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(queue.PushDetached(i));
  EXPECT_EQ(waiting, (std::vector<std::size_t>{0, 1, 2, 3}));
  std::vector<int> popped;
  loop.Spawn(PopInto(queue, popped, 1));
  loop.Settle();
  EXPECT_EQ(queue.PushDetached(9), 3u);  // one admitted, one more in line
}

asio::awaitable<void> TakeAndRecord(ByteBudget& budget, std::size_t bytes,
                                    std::vector<BudgetCharge>& held) {
  held.push_back(co_await budget.Take(bytes));
}

// Takers wait in order while the budget is spent and go on as charges are
// given back; asking for more than the whole budget waits for an empty one.
TEST(ByteBudget, TakersWaitInOrderUntilBytesAreGivenBack) {
  Loop loop;
  ByteBudget budget(loop.io.get_executor(), 10);
  std::vector<BudgetCharge> held;
  for (std::size_t bytes : {6, 6, 1, 50}) loop.Spawn(TakeAndRecord(budget, bytes, held));
  loop.Settle();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(budget.used(), 6u) << "the 1 waits behind the second 6, though it would fit";

  held.clear();  // 6 given back: the second 6 and the 1 fit
  loop.Settle();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(budget.used(), 7u);

  held.clear();
  loop.Settle();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].bytes(), 10u) << "charged the whole budget";
  held.clear();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(budget.TryTake(10));
}

// A notification cannot wait: it takes room while there is some, even with
// takers in line for more than is left, and they are served as before.
TEST(ByteBudget, NotificationsTakeRoomWhileOthersWaitForMore) {
  Loop loop;
  ByteBudget budget(loop.io.get_executor(), 10);
  std::vector<BudgetCharge> held;
  for (std::size_t bytes : {7, 5}) loop.Spawn(TakeAndRecord(budget, bytes, held));
  loop.Settle();
  ASSERT_EQ(held.size(), 1u);
  std::optional<BudgetCharge> notification = budget.TryTake(3);
  EXPECT_TRUE(notification) << "3 of 10 are free while the 5 waits";
  EXPECT_FALSE(budget.TryTake(1)) << "and then none";

  held.clear();  // 7 back: the 5 fits beside the notification's 3
  loop.Settle();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(budget.used(), 8u);
}

}  // namespace
}  // namespace switchboard
