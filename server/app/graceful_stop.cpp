#include "app/graceful_stop.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "common/log.hpp"

namespace switchboard {
namespace {

// Stops a listener from any thread: shutdown(2) on a listening socket
// refuses further connections and fails the pending accept, which ends the
// accept loop, without touching the acceptor object that loop uses.
void StopAccepting(TcpAcceptor& acceptor) {
  if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
}

const char* SignalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

void HoldSignalsForStartUp() {
  std::signal(SIGHUP, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void ReleaseStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

[[noreturn]] void ExitNow(int status) {
  FlushOutput();
  std::_Exit(status);
}

// A graceful stop on SIGTERM or SIGINT: no new connections, every session
// flushed and closed with 1001, ids released as usual, then the cores stop.
// It takes at most Limits::shutdown; a second signal meanwhile exits at once.
// Before serving begins it ends the start-up instead: a node that has
// already joined the lobby leaves it, and the process exits with status 0.
asio::awaitable<void> StopOnSignal(Stop stop, Cores& cores) {
  auto [ec, signo] = co_await stop.signals.async_wait();
  if (ec) co_return;
  const bool serving = stop.serving;
  stop.stopping = true;
  if (serving) {
    Log(std::string("stopping on ") + SignalName(signo) + ": no new connections, closing " +
        std::to_string(stop.endpoint.OpenSessionCount()) + " sessions");
  } else {
    Log(std::string("stopping on ") + SignalName(signo) + " during start-up");
  }
  stop.signals.async_wait([](boost::system::error_code again, int) {
    if (!again) ExitNow(1);
  });
  Timer limit(cores.first(), stop.limits.shutdown);
  limit.async_wait([&stop](boost::system::error_code cancelled) {
    if (cancelled) return;
    Log("stop took longer than " + std::to_string(stop.limits.shutdown.count()) +
        " ms; exiting with " + std::to_string(stop.endpoint.OpenSessionCount()) + " sessions open");
    ExitNow(0);
  });
  if (!serving) {
    // The join may still be on its way: it is left behind, and a node that
    // registered meanwhile is counted out by the others when its heartbeat
    // key expires.
    if (stop.cluster && stop.cluster->Available()) co_await stop.cluster->Leave();
    ExitNow(0);
  }
  StopAccepting(stop.plain);
  StopAccepting(stop.secure);
  co_await stop.endpoint.Shutdown();
  if (stop.lobby) co_await stop.lobby->StopHousekeeping();
  if (stop.cluster) co_await stop.cluster->Leave();
  limit.cancel();
  cores.Stop();
}

void HaltIfStopping(asio::io_context& io, const std::atomic<bool>& stopping) {
  io.poll();
  while (stopping) io.run_one();
}

}  // namespace switchboard
