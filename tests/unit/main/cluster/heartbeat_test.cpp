#include "main/cluster/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace switchboard {
namespace {

using namespace std::chrono_literals;

// Runs a heartbeat whose n-th renewal is answered `answer(n)`, for at most
// `run_for`; gives the reason it counted the node out, if it did.
std::optional<std::string> Outcome(const std::function<std::optional<BeatResult>(int)>& answer,
                                   std::chrono::milliseconds run_for) {
  asio::io_context io;
  std::optional<std::string> out;
  int beats = 0;
  bool current = true;
  Timer stop(io, run_for);
  HeartbeatPlan plan{
      5ms,
      40ms,
      [&](std::function<void(BeatResult)> done) {
        if (auto result = answer(++beats)) done(*result);  // none: never answered
      },
      [&] { return current; },
      [&](std::string reason) {
        out = std::move(reason);
        stop.cancel();
      },
  };
  asio::co_spawn(io, RunHeartbeat(std::move(plan)), asio::detached);
  stop.async_wait([&](boost::system::error_code) { current = false; });
  io.run();
  return out;
}

TEST(Heartbeat, CountsTheNodeOutOnlyWhenItMust) {
  EXPECT_EQ(Outcome([](int) { return BeatResult::ok; }, 150ms), std::nullopt);
  // Answers that come now and then, each within the key's life, keep it in.
  EXPECT_EQ(Outcome([](int n) { return n % 4 ? BeatResult::no_answer : BeatResult::ok; }, 150ms),
            std::nullopt);

  auto silent = Outcome([](int) { return std::nullopt; }, 500ms);
  ASSERT_TRUE(silent);
  EXPECT_NE(silent->find("no heartbeat reached redis"), std::string::npos) << *silent;

  auto failing = Outcome([](int) { return BeatResult::no_answer; }, 500ms);
  ASSERT_TRUE(failing);
  EXPECT_NE(failing->find("no heartbeat reached redis"), std::string::npos) << *failing;

  auto lost = Outcome([](int n) { return n < 3 ? BeatResult::ok : BeatResult::lost; }, 500ms);
  ASSERT_TRUE(lost);
  EXPECT_NE(lost->find("presumed dead"), std::string::npos) << *lost;
}

}  // namespace
}  // namespace switchboard
