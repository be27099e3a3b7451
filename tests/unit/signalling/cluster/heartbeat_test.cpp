#include "signalling/cluster/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <list>
#include <optional>

namespace switchboard {
namespace {

using namespace std::chrono_literals;
using Clock = Lease::Clock;

TEST(Lease, RunsFromTheSendingOfTheLastAcknowledgedRenewalLessTheMargin) {
  Lease lease(1000ms, 250ms);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(lease.Holds(t0));  // not begun
  lease.Begin(t0, t0);
  EXPECT_TRUE(lease.Serves(t0));
  EXPECT_TRUE(lease.Holds(t0 + 749ms));
  EXPECT_FALSE(lease.Holds(t0 + 750ms));
  lease.Renewed(t0 + 500ms);
  EXPECT_EQ(lease.until(), t0 + 1250ms);
  lease.Renewed(t0 + 200ms);  // an older renewal answered late shortens nothing
  EXPECT_EQ(lease.until(), t0 + 1250ms);
  lease.End();
  EXPECT_FALSE(lease.Holds(t0));
  lease.Renewed(t0 + 900ms);  // nor brings an ended lease back
  EXPECT_FALSE(lease.Holds(t0));

  // Settling: in the lobby, not yet serving.
  lease.Begin(t0, t0 + 500ms);
  EXPECT_TRUE(lease.Holds(t0 + 100ms));
  EXPECT_FALSE(lease.Serves(t0 + 100ms));
  EXPECT_TRUE(lease.Serves(t0 + 500ms));
}

struct HeartbeatRun {
  std::optional<std::string> reason;
  Clock::duration out_at{};           // since the heartbeat started
  std::vector<Clock::duration> sent;  // each beat, since the heartbeat started
};

// Runs a heartbeat whose n-th renewal is answered `answer(n)` after `delay(n)`
// (no answer: never), for at most `run_for`.
HeartbeatRun Outcome(
    std::chrono::milliseconds interval, std::chrono::milliseconds ttl,
    std::chrono::milliseconds margin, const std::function<std::optional<BeatResult>(int)>& answer,
    std::chrono::milliseconds run_for,
    const std::function<std::chrono::milliseconds(int)>& delay = [](int) { return 0ms; }) {
  asio::io_context io;
  HeartbeatRun run;
  bool current = true;
  Lease lease(ttl, margin);
  std::list<Timer> answers;
  Timer stop(io, run_for);
  const Clock::time_point start = Clock::now();
  lease.Begin(start, start);
  HeartbeatPlan plan{
      interval,
      &lease,
      [&](std::function<void(BeatResult)> done) {
        run.sent.push_back(Clock::now() - start);
        const int n = static_cast<int>(run.sent.size());
        auto result = answer(n);
        if (!result) return;
        Timer& later = answers.emplace_back(io, delay(n));
        later.async_wait([done, result](boost::system::error_code) { done(*result); });
      },
      [&] { return current; },
      [&](std::string reason) {
        run.reason = std::move(reason);
        run.out_at = Clock::now() - start;
        EXPECT_FALSE(lease.Holds(Clock::now()));
        stop.cancel();
      },
  };
  asio::co_spawn(io, RunHeartbeat(std::move(plan)), asio::detached);
  stop.async_wait([&](boost::system::error_code) { current = false; });
  io.run();
  return run;
}

TEST(Heartbeat, CountsTheNodeOutOnlyWhenItMust) {
  auto always = [](int) { return BeatResult::ok; };
  EXPECT_EQ(Outcome(5ms, 100ms, 20ms, always, 150ms).reason, std::nullopt);
  // Answers that come now and then, each within the lease, keep it in.
  auto now_and_then = [](int n) { return n % 4 ? BeatResult::no_answer : BeatResult::ok; };
  EXPECT_EQ(Outcome(5ms, 100ms, 20ms, now_and_then, 150ms).reason, std::nullopt);

  for (auto never : std::vector<std::function<std::optional<BeatResult>(int)>>{
           [](int) { return std::nullopt; }, [](int) { return BeatResult::no_answer; }}) {
    auto silent = Outcome(5ms, 100ms, 20ms, never, 500ms).reason;
    ASSERT_TRUE(silent);
    EXPECT_NE(silent->find("no heartbeat reached redis"), std::string::npos) << *silent;
  }

  auto lost_third = [](int n) { return n < 3 ? BeatResult::ok : BeatResult::lost; };
  auto lost = Outcome(5ms, 100ms, 20ms, lost_third, 500ms).reason;
  ASSERT_TRUE(lost);
  EXPECT_NE(lost->find("presumed dead"), std::string::npos) << *lost;
}

// The node is out the moment Redis answers "lost", not at the next beat.
TEST(Heartbeat, ActsOnALostAnswerAtOnce) {
  HeartbeatRun run = Outcome(
      200ms, 5000ms, 1000ms, [](int) { return BeatResult::lost; }, 1000ms,
      [](int) { return 50ms; });
  ASSERT_TRUE(run.reason);
  ASSERT_EQ(run.sent.size(), 1u);
  EXPECT_LT(run.out_at, run.sent[0] + 150ms);
}

// The lease lapses at the sending of the last acknowledged beat plus the ttl
// less the margin, however late its answer came, and the node is out then,
// not at the next beat after.
TEST(Heartbeat, CountsTheNodeOutWhenTheLeaseLapses) {
  HeartbeatRun run = Outcome(
      300ms, 1000ms, 300ms,
      [](int n) -> std::optional<BeatResult> {
        if (n == 1) return BeatResult::ok;
        return std::nullopt;
      },
      3000ms, [](int) { return 250ms; });
  ASSERT_TRUE(run.reason);
  ASSERT_FALSE(run.sent.empty());
  const Clock::duration lapse = run.sent[0] + 700ms;
  EXPECT_GE(run.out_at, lapse);
  EXPECT_LT(run.out_at, lapse + 150ms);
  EXPECT_NE(run.reason->find("lease has lapsed"), std::string::npos) << *run.reason;
}

}  // namespace
}  // namespace switchboard
