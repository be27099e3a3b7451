#include "common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.hpp"

namespace switchboard {
namespace {

TEST(PrintableTest, EscapesControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"x\n2026/01/01 00:00:00 removed peer:  1", "x\\n2026/01/01 00:00:00 removed peer:  1"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string_view("\0\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"back\\slash \"quoted\" \xc3\xa9", "back\\slash \"quoted\" \xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.out) << c.in;
}

// Both streams redirected into one pipe, as with `>log 2>&1`. Runs in a
// child process of its own, so that the output is set up on that pipe.
// Every line appended before the barrier, by this thread or others, must be
// in the pipe when it returns, in append order across the two streams.
void CheckBarrierOrder() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_NONBLOCK) != 0) std::_Exit(3);
  const int report = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  std::string expected;
  for (int round = 0; round < 50; ++round) {
    std::thread other([round] { Log("other " + std::to_string(round)); });
    other.join();
    Log("log " + std::to_string(round));
    Progress("progress " + std::to_string(round), 2);
    expected += "L other " + std::to_string(round) + "\nL log " + std::to_string(round) +
                "\nprogress " + std::to_string(round) + "\nprogress " + std::to_string(round) +
                "\n";
    OutputBarrier();
  }
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  // The date prefix is checked for its form, then shortened to "L ".
  static const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string shortened = std::regex_replace(got, kPrefix, "L ");
  if (shortened == expected) std::_Exit(0);
  dprintf(report, "expected:\n%s\ngot:\n%s\n", expected.c_str(), got.c_str());
  std::_Exit(1);
}

TEST(OutputTest, BarrierLeavesEveryEarlierLineOnTheDescriptorsInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckBarrierOrder(), testing::ExitedWithCode(0), "");
}

TEST(LimitOverridesTest, SetsNamedFieldsAndRejectsTheRest) {
  Limits limits;
  EXPECT_FALSE(ApplyLimitOverrides(limits, "max_silence=1500,max_ids_per_connection=3"));
  EXPECT_EQ(limits.max_silence, std::chrono::milliseconds(1500));
  EXPECT_EQ(limits.max_ids_per_connection, 3u);
  EXPECT_EQ(limits.ping_after_silence, Limits{}.ping_after_silence);
  for (const char* bad : {"nonsense=1", "max_silence", "max_silence=1s", "max_silence=-1"}) {
    EXPECT_TRUE(ApplyLimitOverrides(limits, bad)) << bad;
  }
}

}  // namespace
}  // namespace switchboard
