#include "signalling/cluster/heartbeat.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>

namespace switchboard {

void Lease::Begin(Clock::time_point sent, Clock::time_point serve_from) {
  serve_from_ = serve_from.time_since_epoch().count();
  until_ = (sent + ttl_ - margin_).time_since_epoch().count();
}

void Lease::Renewed(Clock::time_point sent) {
  const Clock::rep until = (sent + ttl_ - margin_).time_since_epoch().count();
  Clock::rep current = until_.load();
  // An ended lease stays ended: a late answer does not bring it back.
  while (current != Clock::time_point::min().time_since_epoch().count() && current < until &&
         !until_.compare_exchange_weak(current, until)) {
  }
}

void Lease::End() { until_ = Clock::time_point::min().time_since_epoch().count(); }

namespace {

using Clock = Lease::Clock;

std::string Milliseconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct HeartbeatState {
  HeartbeatState(HeartbeatPlan p, asio::any_io_executor executor)
      : plan(std::move(p)), timer(std::move(executor)) {}
  HeartbeatPlan plan;
  Timer timer;  // the next beat or the lapse, whichever comes first
  Clock::time_point last_ok = Clock::now();
  bool over = false;

  bool ended() const { return over || !plan.current(); }
  void out(std::string reason) {
    over = true;
    timer.cancel();
    plan.out(std::move(reason));
  }
};

}  // namespace

// Renewals are not awaited: a Redis that stops answering must not stop the
// clock that decides the node is out. The timer wakes for the next beat or
// the lease's end, whichever is first, so a lapse is acted on the moment it
// happens, not at the next beat.
asio::awaitable<void> RunHeartbeat(HeartbeatPlan plan) {
  auto state =
      std::make_shared<HeartbeatState>(std::move(plan), co_await asio::this_coro::executor);
  Lease& lease = *state->plan.lease;
  Clock::time_point next_beat = Clock::now() + state->plan.interval;
  for (;;) {
    state->timer.expires_at(std::min(next_beat, lease.until()));
    co_await state->timer.async_wait();
    if (state->ended()) co_return;
    const Clock::time_point now = Clock::now();
    if (!lease.Holds(now)) {
      state->out("no heartbeat reached redis for " + Milliseconds(now - state->last_ok) +
                 " ms: this node's lease has lapsed");
      co_return;
    }
    if (now < next_beat) continue;
    next_beat = now + state->plan.interval;
    state->plan.beat([state, sent = now](BeatResult result) {
      if (state->ended()) return;
      if (result == BeatResult::ok) {
        state->last_ok = std::max(state->last_ok, sent);
        state->plan.lease->Renewed(sent);
      } else if (result == BeatResult::resync && state->plan.resync) {
        state->over = true;
        state->timer.cancel();
        state->plan.resync("redis lost the lobby's data or its event numbers went back");
      } else if (result == BeatResult::lost || result == BeatResult::resync) {
        state->plan.lease->End();
        state->out(
            "this node was presumed dead: its heartbeat or the lobby's epoch is gone from redis, "
            "or the lobby's event numbers went back");
      }
    });
  }
}

}  // namespace switchboard
