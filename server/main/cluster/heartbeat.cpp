/*
 * Sleeps one interval per round, then checks in order whether the node left, was found lost, or
 * has had no good renewal for longer than the ttl, and only then sends another beat. Answers reach
 * later rounds through a shared State.
 */
#include "main/cluster/heartbeat.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>

namespace switchboard {

// Renewals are not awaited: a Redis that stops answering must not stop the
// clock that decides the node is out.
asio::awaitable<void> RunHeartbeat(HeartbeatPlan plan) {
  using Clock = std::chrono::steady_clock;
  struct State {
    Clock::time_point last_ok = Clock::now();
    bool lost = false;
  };
  // Held by each beat's callback too, as an answer may arrive after this coroutine has returned.
  auto state = std::make_shared<State>();
  Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(plan.interval);
    co_await timer.async_wait();
    if (!plan.current()) co_return;
    if (state->lost) {
      plan.out(
          "this node was presumed dead: its heartbeat or the lobby's epoch is gone from redis");
      co_return;
    }
    const auto silent = Clock::now() - state->last_ok;
    if (silent > plan.ttl) {
      plan.out(
          "no heartbeat reached redis for " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()) +
          " ms");
      co_return;
    }
    plan.beat([state](BeatResult result) {
      if (result == BeatResult::ok) state->last_ok = Clock::now();
      if (result == BeatResult::lost) state->lost = true;
    });
  }
}

}  // namespace switchboard
