/*
 * Reads a secret from a file, holds it as an immutable shared string and replaces it on SIGHUP. A
 * load runs the whole read and its checks first and takes the mutex only to swap the pointer, so a
 * failed read leaves the held secret untouched. The reload coroutine goes through that same load,
 * one signal at a time.
 */
#include "ice/turn_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

#include "common/awaitable.hpp"
#include "common/log.hpp"

namespace switchboard {
namespace {

// Lowercases the first letter because the text follows a colon: "No such file or directory" ends a
// message as "no such file or directory". The unsigned char cast matters, since tolower is
// undefined for negative values.
std::string Reason(int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

// Closes the descriptor however the read ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::variant<std::string, Error> ReadTurnSecret(const std::string& path) {
  const std::string what = "turn secret: " + path + ": ";
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Error::Make("turn secret: open " + path + ": " + Reason(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return Error::Make(what + Reason(errno));
  // Opening a directory read-only can succeed, so it is caught here rather than at the read.
  if (S_ISDIR(info.st_mode)) return Error::Make(what + "is a directory");
  // One line end may follow the largest secret.
  std::string text(kMaxTurnSecretBytes + 3, '\0');
  std::size_t size = 0;
  // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer.
  // With the limit at 65536 the buffer holds 65539: the secret, "\r\n" and one byte more, so an
  // oversized file still measures at least 65537 after stripping.
  while (size < text.size()) {
    ssize_t n = ::read(file.fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Make(what + Reason(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  text.resize(size);
  // Just one line end goes: "key\n\n" keeps its first "\n", and a lone final "\r" stays.
  if (text.ends_with('\n')) {
    text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }
  if (text.empty()) return Error::Make(what + "the file is empty");
  if (text.size() > kMaxTurnSecretBytes) {
    return Error::Make(what + "larger than " + std::to_string(kMaxTurnSecretBytes) + " bytes");
  }
  return text;
}

Error TurnSecret::Load(const std::string& path) {
  auto read = ReadTurnSecret(path);
  if (auto* e = std::get_if<Error>(&read)) return std::move(*e);
  auto fresh = std::make_shared<const std::string>(std::move(std::get<std::string>(read)));
  std::lock_guard lock(mutex_);
  // The old string leaves through `fresh`, which is destroyed after the lock is released; holders
  // of the earlier pointer keep it alive.
  current_.swap(fresh);
  return {};
}

std::shared_ptr<const std::string> TurnSecret::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

namespace {

using SignalSet = AwaitTuple::as_default_on_t<asio::signal_set>;

// `path` is taken by value as the coroutine outlives its caller's arguments; `secret` is a
// reference and must outlive the loop.
asio::awaitable<void> ReloadOnEachHangup(TurnSecret& secret, std::string path) {
  // A set of its own: every set waiting for SIGHUP is told of each one.
  SignalSet hangup(co_await asio::this_coro::executor, SIGHUP);
  for (;;) {
    auto [ec, signo] = co_await hangup.async_wait();
    if (ec) co_return;
    if (Error e = secret.Load(path)) {
      Log("turn secret reload failed, the current secret stays in use: " + e.text());
    } else {
      Log("turn secret reloaded from " + path + ": new credentials use it");
    }
  }
}

}  // namespace

void ReloadTurnSecretOnHangup(asio::any_io_executor executor, TurnSecret& secret,
                              std::string path) {
  asio::co_spawn(executor, ReloadOnEachHangup(secret, std::move(path)),
                 [](std::exception_ptr failure) {
                   if (failure) Log("turn secret reload stopped: it cannot wait for SIGHUP");
                 });
}

}  // namespace switchboard
