#include "common/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace switchboard {
namespace {

using namespace std::chrono_literals;

// How often the background writer looks for lines that no client write has flushed.
constexpr auto kBackgroundPeriod = 1ms;
// An appender that finds this much waiting writes it out itself (bounds memory).
constexpr std::size_t kMaxPending = 1 << 20;
// Rounds a caller waits on a write in progress before it sleeps on the writer
// lock: first spinning, then yielding the core to other runnable threads.
constexpr int kSpinRounds = 64;
constexpr int kPatience = 2 * kSpinRounds;
// A buffer kept for reuse after a write keeps at most this much capacity.
constexpr std::size_t kKeptCapacity = 64 << 10;

// Lines appended so far and lines on their descriptors, counted in appends.
// Kept outside the writer so that the barrier's fast path is two loads.
constinit std::atomic<std::uint64_t> g_appended{0};
constinit std::atomic<std::uint64_t> g_written{0};

void Pause(int round) {
#if defined(__x86_64__) || defined(__i386__)
  if (round < kSpinRounds) {
    __builtin_ia32_pause();
    return;
  }
#endif
  std::this_thread::yield();
}

void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing sensible left to do with a broken stream
    done += static_cast<std::size_t>(n);
  }
}

// Standard output and standard error lead to the same file or pipe (as with
// `>log 2>&1`): then both streams go out as one sequence, so that the file
// keeps the order in which the lines were appended.
bool SameTarget() {
  struct stat out {
  }, err{};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// What is waiting for one write-out: the standard-output part and the
// standard-error part (the latter unused when both lead to one target).
struct Batch {
  std::string out, err;
  bool empty() const { return out.empty() && err.empty(); }
  void clear() {
    for (std::string* s : {&out, &err}) {
      s->clear();
      if (s->capacity() > kKeptCapacity) s->shrink_to_fit();
    }
  }
};

// All output in one ordered buffer. Appending takes a short mutex and never
// writes unless the buffer is full; the writing is done by whoever needs the
// lines out (a client write, the background writer, an exit), one writer at
// a time, in append order, while the others wait for it.
class Output {
 public:
  Output() : same_target_(SameTarget()) {}

  void Append(int fd, std::string_view prefix, std::string_view text, bool add_newline,
              std::size_t times) {
    std::uint64_t seq;
    bool full, wake;
    {
      std::lock_guard lock(mutex_);
      std::string& to = fd == STDOUT_FILENO || same_target_ ? pending_.out : pending_.err;
      for (std::size_t i = 0; i < times; ++i) {
        to.append(prefix).append(text);
        if (add_newline) to.push_back('\n');
      }
      seq = g_appended.load(std::memory_order_relaxed) + 1;
      g_appended.store(seq, std::memory_order_release);
      full = pending_.out.size() + pending_.err.size() >= kMaxPending;
      wake = background_idle_;
      background_idle_ = false;
    }
    if (full) {
      WriteOutTo(seq);
    } else if (wake) {
      background_wake_.notify_one();
    }
  }

  // Returns once every line up to append number `target` is on its descriptor.
  // One caller writes at a time; the others spin a little, as the write in
  // progress usually carries their lines too, and then queue on the writer lock.
  void WriteOutTo(std::uint64_t target) {
    int tries = 0;
    while (g_written.load(std::memory_order_acquire) < target) {
      if (++tries < kPatience ? writer_.try_lock() : (writer_.lock(), true)) {
        if (g_written.load(std::memory_order_acquire) < target) WriteOnce();
        writer_.unlock();
      } else {
        Pause(tries);
      }
    }
  }

  // Writes, about every period, what no client write has flushed; sleeps
  // without a timer while nothing is appended.
  void RunBackground() {
    std::uint64_t seen = g_appended.load(std::memory_order_relaxed);
    for (;;) {
      std::this_thread::sleep_for(kBackgroundPeriod);
      std::uint64_t now = g_appended.load(std::memory_order_acquire);
      WriteOutTo(now);
      if (now == seen) {
        std::unique_lock lock(mutex_);
        background_idle_ = true;
        background_wake_.wait(lock, [&] { return !background_idle_; });
      }
      seen = now;
    }
  }

 private:
  // Takes everything pending and writes it out; called with the writer lock held.
  void WriteOnce() {
    std::uint64_t end;
    {
      std::lock_guard lock(mutex_);
      end = g_appended.load(std::memory_order_relaxed);
      std::swap(writing_batch_, pending_);
    }
    WriteAll(STDOUT_FILENO, writing_batch_.out);
    WriteAll(STDERR_FILENO, writing_batch_.err);
    writing_batch_.clear();
    g_written.store(end, std::memory_order_release);
  }

  const bool same_target_;
  std::mutex mutex_;   // guards pending_ and background_idle_
  std::mutex writer_;  // held by the one caller writing writing_batch_ out
  std::condition_variable background_wake_;
  Batch pending_, writing_batch_;
  bool background_idle_ = false;
};

Output& TheOutput() {
  // Never destroyed: its threads outlive static destruction.
  static Output* output = [] {
    auto* made = new Output;
    std::thread([made] { made->RunBackground(); }).detach();
    std::atexit(FlushOutput);
    return made;
  }();
  return *output;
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

}  // namespace

void Log(std::string_view text) {
  bool needs_newline = text.empty() || text.back() != '\n';
  TheOutput().Append(STDERR_FILENO, TimestampPrefix(), text, needs_newline, 1);
}

void Progress(std::string_view text, std::size_t times) {
  TheOutput().Append(STDOUT_FILENO, {}, text, true, times);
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

void FlushOutput() { TheOutput().WriteOutTo(g_appended.load(std::memory_order_acquire)); }

void OutputBarrier() {
  const std::uint64_t target = g_appended.load(std::memory_order_acquire);
  if (g_written.load(std::memory_order_acquire) >= target) return;
  TheOutput().WriteOutTo(target);
}

}  // namespace switchboard
