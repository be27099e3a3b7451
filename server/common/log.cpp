#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace switchboard {
namespace {

using namespace std::chrono_literals;

// How long the flusher waits after the first line of a batch, to gather more.
constexpr auto kGatherDelay = 1ms;
// Writers block when this much is waiting, so a stuck stream cannot grow memory without bound.
constexpr std::size_t kMaxPending = 8 << 20;

void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing sensible left to do with a broken stream
    done += static_cast<std::size_t>(n);
  }
}

class Output {
 public:
  Output() : flusher_([this] { Run(); }) { flusher_.detach(); }

  void Append(int fd, std::string_view prefix, std::string_view text, bool add_newline,
              std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    Stream& stream = fd == STDOUT_FILENO ? out_ : err_;
    room_.wait(lock, [&] { return stream.pending.size() < kMaxPending; });
    bool was_empty = out_.pending.empty() && err_.pending.empty();
    for (std::size_t i = 0; i < times; ++i) {
      stream.pending.append(prefix).append(text);
      if (add_newline) stream.pending.push_back('\n');
    }
    if (was_empty) wake_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    flushed_.wait(lock, [&] { return out_.pending.empty() && err_.pending.empty() && !writing_; });
  }

 private:
  struct Stream {
    int fd;
    std::string pending;
    std::string writing;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !out_.pending.empty() || !err_.pending.empty(); });
      lock.unlock();
      std::this_thread::sleep_for(kGatherDelay);
      lock.lock();
      out_.writing.swap(out_.pending);
      err_.writing.swap(err_.pending);
      writing_ = true;
      room_.notify_all();
      lock.unlock();
      WriteAll(out_.fd, out_.writing);
      WriteAll(err_.fd, err_.writing);
      out_.writing.clear();
      err_.writing.clear();
      lock.lock();
      writing_ = false;
      flushed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, room_, flushed_;
  Stream out_{STDOUT_FILENO, {}, {}};
  Stream err_{STDERR_FILENO, {}, {}};
  bool writing_ = false;
  std::thread flusher_;
};

Output& TheOutput() {
  static Output* output = new Output;  // never destroyed: the flusher outlives static destruction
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
  TheOutput().Append(STDERR_FILENO, TimestampPrefix(), text, needs_newline);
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

void FlushOutput() { TheOutput().Flush(); }

void OutputBarrier() {
  // Not yet enforced: lines are written by the background thread.
}

}  // namespace switchboard
