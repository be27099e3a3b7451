#pragma once
// The machinery behind log.hpp: one ordered buffer for two descriptors, the
// writers that empty it, and what happens when a descriptor takes no data.
// The process has one, on standard output and standard error; tests make
// their own on descriptors of their choosing.
//
// Appending never writes and never waits for a descriptor. Whoever needs
// the lines out (a client write's barrier, the background writer, an exit)
// writes them, one writer at a time, in append order. A writer waits for a
// descriptor that takes data; once one has taken nothing for the stall limit
// it is given up on: barriers stop waiting for it, its lines wait in a
// bounded buffer (beyond it they are dropped and counted), and the
// background writer offers them to it until it takes data again. Then one
// line says how many were dropped, and once it has taken everything it was
// offered, barriers wait for it again. A write error (a pipe whose reader
// has gone, a full disk) is handled the same way, the lines of the failed
// write being dropped.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace switchboard {

struct OutputOptions {
  int out_fd = 1;  // progress lines
  int err_fd = 2;  // log entries, each with its date and time
  // How long a descriptor may take no byte, while lines wait for it, before it is given up on.
  std::chrono::milliseconds stall{1000};
  // Bytes waiting for one descriptor beyond which a further line is dropped.
  std::size_t max_waiting_bytes = 1 << 20;
  // Tests only: called by the background writer each time before it looks
  // for work (and sleeps when it finds none).
  std::function<void()> before_looking_for_work;
};

class Output {
 public:
  explicit Output(OutputOptions options);
  // Stops the background writer; what is still buffered is not written.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  enum class Stream : std::uint8_t { progress, log };

  // Appends `times` copies of prefix + text (+ a line break) to one stream.
  void Append(Stream stream, std::string_view prefix, std::string_view text, bool add_newline,
              std::size_t times);
  // Returns once every line appended so far is on its descriptor, or waits
  // behind a descriptor that has been given up on.
  void Barrier();
  // Writes everything appended so far; a descriptor given up on gets one
  // more chance of up to the stall limit.
  void Flush();
  void SetStall(std::chrono::milliseconds stall);

 private:
  enum class Method : std::uint8_t { kWrite, kSend, kPollFirst };
  enum class State : std::uint8_t { kTaking, kStalled, kFailed };
  enum class Caller : std::uint8_t { kBarrier, kBackground, kExit };

  // One descriptor's lines. The appenders' side and the writer's side are on
  // cache lines of their own, so that appending does not slow a write.
  struct Target {
    // Guarded by mutex_.
    std::string pending;        // appended, not yet taken by a writer
    std::size_t parked = 0;     // bytes of `batch` left behind by a descriptor given up on
    std::uint64_t dropped = 0;  // lines dropped since the last report
    // Written with both mutex_ and writer_ held, so read with either.
    State state = State::kTaking;
    // Set up once.
    alignas(64) int fd = -1;  // what is written to
    bool own_fd = false;      // a description of our own, closed with the output
    Method method = Method::kWrite;
    std::string_view name;  // for the report line
    // Guarded by writer_: what a writer took from `pending`, written up to `done`.
    std::string batch;
    std::size_t done = 0;
  };

  void Open(Target& target, int fd, std::string_view name);
  void WriteOutTo(std::uint64_t target, Caller caller);
  void WriteOnce(Caller caller);
  void WriteTarget(Target& target, Caller caller);
  ssize_t WriteSome(const Target& target, const char* data, std::size_t size) const;
  void DropLocked(Target& target, std::uint64_t lines);
  void ReportLocked(Target& target);
  bool HasWorkLocked() const;
  void RunBackground();

  const OutputOptions options_;
  std::atomic<std::int64_t> stall_ms_;
  // Lines appended so far and lines written (or parked) so far, counted in
  // appends: the barrier's fast path is these two loads, on a cache line
  // that the locks' traffic does not share.
  alignas(64) std::atomic<std::uint64_t> appended_{0};
  std::atomic<std::uint64_t> written_{0};
  alignas(64) std::mutex mutex_;  // guards the targets' pending side, idle_ and stopping_
  std::mutex writer_;             // held by the one caller writing
  std::condition_variable wake_;
  bool idle_ = false;
  bool stopping_ = false;
  Target targets_[2];      // standard output's, standard error's (unused when both share one)
  const bool one_target_;  // both streams lead to one file or pipe: all lines go to the first
  std::thread background_;
};

}  // namespace switchboard
