#include "common/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "common/counters.hpp"
#include "common/log_output.hpp"

namespace switchboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often the background writer looks for lines that no client write has flushed.
constexpr auto kBackgroundPeriod = 1ms;
// How often it offers lines again to a descriptor whose write failed, and the
// longest it waits for room on one given up on before it sees to the rest.
constexpr auto kRetryPeriod = 10ms;
// Rounds a caller waits on a write in progress before it sleeps on the writer
// lock: first spinning, then yielding the core to other runnable threads.
constexpr int kSpinRounds = 64;
constexpr int kPatience = 2 * kSpinRounds;
// A buffer kept for reuse after a write keeps at most this much capacity.
constexpr std::size_t kKeptCapacity = 64 << 10;

void Pause(int round) {
#if defined(__x86_64__) || defined(__i386__)
  if (round < kSpinRounds) {
    __builtin_ia32_pause();
    return;
  }
#endif
  std::this_thread::yield();
}

// The two descriptors lead to the same file or pipe (as with `>log 2>&1`):
// then both streams go out as one sequence, so that the file keeps the order
// in which the lines were appended.
bool SameTarget(int a, int b) {
  struct stat one {
  }, other{};
  if (::fstat(a, &one) != 0 || ::fstat(b, &other) != 0) return false;
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// "YYYY/MM/DD HH:MM:SS " for the current second, formatted once per second per thread.
std::string_view TimestampPrefix() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    cached_second = now;
  }
  return {text, length};
}

std::uint64_t CountLines(std::string_view bytes) {
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

}  // namespace

Output::Output(OutputOptions options)
    : options_(std::move(options)),
      stall_ms_(options_.stall.count()),
      one_target_(SameTarget(options_.out_fd, options_.err_fd)) {
  if (one_target_) {
    Open(targets_[0], options_.out_fd, "the log");
  } else {
    Open(targets_[0], options_.out_fd, "standard output");
    Open(targets_[1], options_.err_fd, "the log");
  }
  background_ = std::thread([this] { RunBackground(); });
}

Output::~Output() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  background_.join();
  for (Target& t : targets_) {
    if (t.own_fd) ::close(t.fd);
  }
}

// Chooses how to write to `fd` without ever blocking on it. A pipe or a
// terminal gets a file description of its own, opened non-blocking: setting
// O_NONBLOCK on the inherited one would change it for every process that
// shares it (the shell's terminal, a pipe others write into too). A socket
// is sent to with MSG_DONTWAIT. A regular file takes data as fast as the
// disk does, so it is written as it is.
void Output::Open(Target& target, int fd, std::string_view name) {
  target.fd = fd;
  target.name = name;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || flags < 0 || (flags & O_NONBLOCK) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    target.method = Method::kSend;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      target.fd = own;
      target.own_fd = true;
    } else {
      // No /proc, or not allowed to open the pipe again: ask before each
      // write and write no more than a pipe takes whole once it has room.
      target.method = Method::kPollFirst;
    }
  }
}

void Output::SetStall(std::chrono::milliseconds stall) {
  stall_ms_.store(stall.count(), std::memory_order_relaxed);
}

void Output::Append(Stream stream, std::string_view prefix, std::string_view text, bool add_newline,
                    std::size_t times) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    Target& t = stream == Stream::progress || one_target_ ? targets_[0] : targets_[1];
    if (t.pending.size() + t.parked >= options_.max_waiting_bytes) {
      DropLocked(t, times);
      return;
    }
    // The first line with room after lines were dropped: the report goes
    // where they would have been, and out with the lines around it. (After
    // a failed write, the writer reports once a write succeeds.)
    if (t.dropped != 0 && t.state != State::kFailed) ReportLocked(t);
    for (std::size_t i = 0; i < times; ++i) {
      t.pending.append(prefix).append(text);
      if (add_newline) t.pending.push_back('\n');
    }
    appended_.store(appended_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    wake = idle_;
    idle_ = false;
  }
  if (wake) wake_.notify_one();
}

void Output::Barrier() {
  const std::uint64_t target = appended_.load(std::memory_order_acquire);
  if (written_.load(std::memory_order_acquire) >= target) return;
  WriteOutTo(target, Caller::kBarrier);
}

void Output::Flush() {
  std::lock_guard writer(writer_);
  WriteOnce(Caller::kExit);
}

// Returns once every line up to append number `target` is written or parked.
// One caller writes at a time; the others spin a little, as the write in
// progress usually carries their lines too, and then queue on the writer lock.
void Output::WriteOutTo(std::uint64_t target, Caller caller) {
  int tries = 0;
  while (written_.load(std::memory_order_acquire) < target) {
    if (++tries < kPatience ? writer_.try_lock() : (writer_.lock(), true)) {
      if (written_.load(std::memory_order_acquire) < target) WriteOnce(caller);
      writer_.unlock();
    } else {
      Pause(tries);
    }
  }
}

// Takes what is pending and writes it out; called with the writer lock held.
// A barrier leaves the lines of a descriptor given up on where they are: the
// background writer offers them.
void Output::WriteOnce(Caller caller) {
  std::uint64_t end;
  {
    std::lock_guard lock(mutex_);
    end = appended_.load(std::memory_order_relaxed);
    for (Target& t : targets_) {
      if (t.pending.empty()) continue;
      if (caller == Caller::kBarrier && t.state != State::kTaking) continue;
      if (t.batch.empty()) {
        std::swap(t.batch, t.pending);
      } else {
        t.batch.append(t.pending);
        t.pending.clear();
      }
    }
  }
  for (Target& t : targets_) {
    if (caller == Caller::kBarrier && t.state != State::kTaking) continue;
    if (t.done < t.batch.size()) WriteTarget(t, caller);
  }
  written_.store(end, std::memory_order_release);
}

// Writes the target's batch. A barrier or an exit waits for a descriptor
// that takes data, until it has taken nothing for the stall limit; the
// background writer offers a descriptor given up on only what it takes now.
void Output::WriteTarget(Target& t, Caller caller) {
  const bool given_up = t.state != State::kTaking;
  const bool wait = !(given_up && caller == Caller::kBackground);
  State outcome = State::kTaking;
  bool took = false;
  bool waiting = false;
  Clock::time_point deadline;
  while (t.done < t.batch.size()) {
    const ssize_t n = WriteSome(t, t.batch.data() + t.done, t.batch.size() - t.done);
    if (n > 0) {
      t.done += static_cast<std::size_t>(n);
      took = true;
      waiting = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      outcome = State::kFailed;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (!waiting) {
      deadline = now + std::chrono::milliseconds(stall_ms_.load(std::memory_order_relaxed));
      waiting = true;
    }
    if (!wait || now >= deadline) {
      outcome = State::kStalled;
      break;
    }
    // Room, an error or the deadline: the next write tells which.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd room{t.fd, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(left.count()));
  }
  if (outcome == State::kTaking && !given_up) {
    t.batch.clear();
    t.done = 0;
    if (t.batch.capacity() > kKeptCapacity) t.batch.shrink_to_fit();
    return;  // the usual case
  }
  std::uint64_t lost = 0;
  if (outcome == State::kFailed) {
    lost = CountLines(std::string_view(t.batch).substr(t.done));
    t.done = t.batch.size();
  }
  if (t.done == t.batch.size()) {
    t.batch.clear();
    t.done = 0;
    if (t.batch.capacity() > kKeptCapacity) t.batch.shrink_to_fit();
  }
  std::lock_guard lock(mutex_);
  if (lost != 0) DropLocked(t, lost);
  t.parked = t.batch.size() - t.done;
  if (took && outcome != State::kFailed) ReportLocked(t);
  t.state = outcome;
}

ssize_t Output::WriteSome(const Target& t, const char* data, std::size_t size) const {
  switch (t.method) {
    case Method::kSend:
      return ::send(t.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Method::kPollFirst: {
      pollfd room{t.fd, POLLOUT, 0};
      const int ready = ::poll(&room, 1, 0);
      if (ready < 0) return -1;
      if (ready == 0) {
        errno = EAGAIN;
        return -1;
      }
      return ::write(t.fd, data, std::min<std::size_t>(size, PIPE_BUF));
    }
    case Method::kWrite:
      break;
  }
  return ::write(t.fd, data, size);
}

void Output::DropLocked(Target& t, std::uint64_t lines) {
  t.dropped += lines;
  CountUp(Metric::log_lines_dropped, static_cast<std::int64_t>(lines));
}

// One line, where the dropped lines would have been, saying how many.
void Output::ReportLocked(Target& t) {
  if (t.dropped == 0) return;
  t.pending.append(TimestampPrefix())
      .append("log: ")
      .append(std::to_string(t.dropped))
      .append(t.dropped == 1 ? " line dropped while " : " lines dropped while ")
      .append(t.name)
      .append(" could not be written\n");
  t.dropped = 0;
  appended_.store(appended_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool Output::HasWorkLocked() const {
  for (const Target& t : targets_) {
    if (!t.pending.empty() || t.parked != 0) return true;
  }
  return false;
}

// Writes, about every period, what no client write has flushed, and offers
// parked lines to their descriptors again. It stays awake while lines keep
// coming (waking it costs the appender a system call), and sleeps without a
// timer once a period has passed without a line and nothing is left to do.
void Output::RunBackground() {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = appended_.load(std::memory_order_relaxed);
  for (;;) {
    if (options_.before_looking_for_work) {
      lock.unlock();
      options_.before_looking_for_work();
      lock.lock();
    }
    // Looking for work and going idle are one step under the lock: an
    // append either comes before the look and is seen, or finds idle_ set
    // and wakes the writer.
    if (!HasWorkLocked() && appended_.load(std::memory_order_relaxed) == seen) {
      idle_ = true;
      wake_.wait(lock, [this] { return !idle_ || stopping_; });
    }
    if (stopping_) return;
    seen = appended_.load(std::memory_order_relaxed);
    pollfd watched[2];
    nfds_t count = 0;
    bool retry = false;
    for (const Target& t : targets_) {
      if (t.parked != 0) watched[count++] = {t.fd, POLLOUT, 0};
      if (t.state == State::kFailed && !t.pending.empty()) retry = true;
    }
    lock.unlock();
    if (count != 0) {
      ::poll(watched, count, static_cast<int>(kRetryPeriod.count()));
    } else {
      std::this_thread::sleep_for(retry ? kRetryPeriod : kBackgroundPeriod);
    }
    if (count != 0 || retry) {
      std::lock_guard writer(writer_);
      WriteOnce(Caller::kBackground);
    } else {
      // Usually a client write's barrier is writing these lines already.
      WriteOutTo(appended_.load(std::memory_order_acquire), Caller::kBackground);
    }
    lock.lock();
  }
}

namespace {

Output& TheOutput() {
  // Never destroyed: its thread outlives static destruction.
  static Output* output = [] {
    auto* made = new Output(OutputOptions{});
    std::atexit(FlushOutput);
    return made;
  }();
  return *output;
}

}  // namespace

void Log(std::string_view text) {
  bool needs_newline = text.empty() || text.back() != '\n';
  TheOutput().Append(Output::Stream::log, TimestampPrefix(), text, needs_newline, 1);
}

void Progress(std::string_view text, std::size_t times) {
  TheOutput().Append(Output::Stream::progress, {}, text, true, times);
}

std::string Printable(std::string_view client_text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(client_text.size());
  for (char c : client_text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return out;
}

void FlushOutput() { TheOutput().Flush(); }

void OutputBarrier() { TheOutput().Barrier(); }

void SetLogStall(std::chrono::milliseconds stall) { TheOutput().SetStall(stall); }

}  // namespace switchboard
