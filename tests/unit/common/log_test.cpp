#include "common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/counters.hpp"
#include "common/limits.hpp"
#include "common/log_output.hpp"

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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe of one page that the test reads only when it chooses to, and a
// descriptor that takes everything for the other stream.
struct Descriptors {
  int read = -1, write = -1, null = -1;
  Descriptors() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
    ::fcntl(write, F_SETPIPE_SZ, 4096);
    null = ::open("/dev/null", O_WRONLY);
  }
  ~Descriptors() {
    for (int fd : {read, write, null}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Reads until `end` has arrived or `limit` has passed.
  std::string ReadUntil(std::string_view end, std::chrono::milliseconds limit = 5s) const {
    std::string got;
    const auto deadline = Clock::now() + limit;
    while (got.find(end) == std::string::npos && Clock::now() < deadline) {
      pollfd readable{read, POLLIN, 0};
      if (::poll(&readable, 1, 10) != 1) continue;
      char chunk[4096];
      const ssize_t n = ::read(read, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
};

std::int64_t DroppedLines() { return ProcessCounters().Sum(Metric::log_lines_dropped); }

template <class F>
std::chrono::milliseconds Timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A reader that stops reading: the barrier waits for the pipe for the stall
// limit, then no more; lines beyond the bound are dropped and counted; once
// the reader reads again, every kept line arrives in order, with one line in
// place of the dropped ones.
TEST(OutputTest, AReaderThatStopsHoldsTheBarrierOnlyForTheStallAndLosesOnlyWhatIsPastTheBound) {
  Descriptors fds;
  Output output({fds.null, fds.write, 200ms, 8 << 10, {}});
  const std::int64_t dropped_before = DroppedLines();
  auto line = [](int i) { return std::to_string(i) + std::string(1000 - 3, '.'); };
  // Lines of 1001 bytes: nine fit under 8 KiB, the other eleven are dropped.
  for (int i = 0; i < 20; ++i) output.Append(Output::Stream::log, "", line(i), true, 1);
  EXPECT_EQ(DroppedLines() - dropped_before, 11);

  const auto first = Timed([&] { output.Barrier(); });
  EXPECT_GE(first, 200ms);
  EXPECT_LT(first, 5s);
  output.Append(Output::Stream::log, "", "after the stall", true, 1);
  EXPECT_LT(Timed([&] { output.Barrier(); }), 100ms) << "the barrier waits again";

  std::string expected;
  for (int i = 0; i < 9; ++i) expected += line(i) + "\n";
  expected += "L log: 11 lines dropped while the log could not be written\nafter the stall\n";
  static const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_EQ(std::regex_replace(fds.ReadUntil("after the stall\n"), kPrefix, "L "), expected);

  // Caught up, the pipe is waited for again, and nothing more was dropped.
  output.Append(Output::Stream::log, "", "in order again", true, 1);
  output.Barrier();
  EXPECT_EQ(fds.ReadUntil("\n", 100ms), "in order again\n");
  EXPECT_EQ(DroppedLines() - dropped_before, 11);
}

// A pipe whose reader has gone: the write fails at once, so the barrier
// never waits, and every line is counted as dropped (those appended after
// the failure once the background writer has offered them again).
TEST(OutputTest, APipeWithoutReaderFailsFastAndCountsItsLines) {
  std::signal(SIGPIPE, SIG_IGN);  // as the server does from its start
  Descriptors fds;
  ::close(std::exchange(fds.read, -1));
  Output output({fds.null, fds.write, 10s, 1 << 20, {}});
  const std::int64_t dropped_before = DroppedLines();
  const auto took = Timed([&] {
    for (int i = 0; i < 100; ++i) {
      output.Append(Output::Stream::log, "", "line", true, 2);
      output.Append(Output::Stream::progress, "", "to /dev/null", true, 1);
      output.Barrier();
    }
  });
  EXPECT_LT(took, 5s);
  const auto deadline = Clock::now() + 5s;
  while (DroppedLines() - dropped_before < 200 && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(DroppedLines() - dropped_before, 200);
}

// The background writer writes lines that no barrier follows, also one
// appended just as it looks for work before it sleeps.
TEST(OutputTest, ALineAppendedAsTheBackgroundWriterLooksForWorkIsWritten) {
  Descriptors fds;
  std::atomic<Output*> armed{nullptr};
  Output output({fds.null, fds.write, 1s, 1 << 20, [&armed] {
                   if (Output* o = armed.exchange(nullptr)) {
                     o->Append(Output::Stream::log, "", "appended at the look", true, 1);
                   }
                 }});
  output.Append(Output::Stream::log, "", "first", true, 1);
  EXPECT_EQ(fds.ReadUntil("\n"), "first\n");
  std::this_thread::sleep_for(20ms);  // the writer has gone to sleep
  armed = &output;
  output.Append(Output::Stream::log, "", "second", true, 1);  // wakes it; it writes, then looks
  EXPECT_EQ(fds.ReadUntil("look\n", 2s), "second\nappended at the look\n");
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
