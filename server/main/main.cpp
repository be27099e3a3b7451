// switchboard: a WebRTC signalling server. Clients join on "/play", get a
// network id, and the server relays their offers, answers and candidates.

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "common/limits.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/spawn.hpp"
#include "endpoint/server.hpp"
#include "main/certificate_reload.hpp"
#include "main/cores.hpp"
#include "main/http/listener.hpp"
#include "main/http/router.hpp"
#include "main/http/tls_context.hpp"
#include "main/metrics/listener.hpp"
#include "main/options.hpp"
#include "main/registry.hpp"

namespace asio = boost::asio;
using namespace switchboard;

namespace {

// The TLS listener is the process's life: when it fails, its error is the
// last word on standard output and the process ends.
[[noreturn]] void StopWith(const Error& error) {
  Progress(error.text());
  FlushOutput();
  std::_Exit(1);
}

// Every connection holds a descriptor: take all the process may have.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  Log("descriptor limit: " + std::to_string(limit.rlim_cur));
}

// Stops a listener from any thread: shutdown(2) on a listening socket
// refuses further connections and fails the pending accept, which ends the
// accept loop, without touching the acceptor object that loop uses.
void StopAccepting(TcpAcceptor& acceptor) {
  if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
}

using SignalSet = AwaitTuple::as_default_on_t<asio::signal_set>;

const char* SignalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

struct Stop {
  SignalSet& signals;
  TcpAcceptor& plain;
  TcpAcceptor& secure;
  WSServer& endpoint;
  const Limits& limits;
  std::atomic<bool>& stopping;
};

// The end of a stop, as soon as it is due: every pending line written out.
[[noreturn]] void ExitNow(int status) {
  FlushOutput();
  std::_Exit(status);
}

// A graceful stop on SIGTERM or SIGINT: no new connections, every session
// flushed and closed with 1001, ids released as usual, then the cores stop.
// It takes at most Limits::shutdown; a second signal meanwhile exits at once.
asio::awaitable<void> StopOnSignal(Stop stop, Cores& cores) {
  auto [ec, signo] = co_await stop.signals.async_wait();
  if (ec) co_return;
  stop.stopping = true;
  Log(std::string("stopping on ") + SignalName(signo) + ": no new connections, closing " +
      std::to_string(stop.endpoint.GetPeercount()) + " sessions");
  stop.signals.async_wait([](boost::system::error_code again, int) {
    if (!again) ExitNow(1);
  });
  StopAccepting(stop.plain);
  StopAccepting(stop.secure);
  Timer limit(cores.first(), stop.limits.shutdown);
  limit.async_wait([&stop](boost::system::error_code cancelled) {
    if (cancelled) return;
    Log("stop took longer than " + std::to_string(stop.limits.shutdown.count()) +
        " ms; exiting with " + std::to_string(stop.endpoint.GetPeercount()) + " sessions open");
    ExitNow(0);
  });
  co_await stop.endpoint.Shutdown();
  limit.cancel();
  cores.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  ConfigureAllocator();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  ParsedCommandLine parsed = ParseCommandLine(argc > 0 ? argv[0] : "switchboard", args);
  if (!parsed.run) {
    std::cerr << parsed.error_output << std::flush;
    return parsed.exit_status;
  }
  const Options& options = parsed.options;

  Limits limits;
  if (const char* overrides = std::getenv("SWITCHBOARD_TEST_LIMITS")) {
    if (Error e = ApplyLimitOverrides(limits, overrides)) {
      std::cerr << e.text() << "\n";
      return 2;
    }
  }

  RaiseDescriptorLimit();
  Cores cores(UsableCores());
  asio::io_context& io = cores.first();  // the process's own tasks run on core 0
  SignalSet signals(io, SIGTERM, SIGINT);
  std::atomic<bool> stopping = false;
  auto removeChan =
      std::make_shared<RemovalQueue>(io.get_executor(), limits.removal_queue_capacity);
  std::unique_ptr<WSServer> endpoint = NewWSServer(removeChan, limits, io.get_executor());
  std::unique_ptr<exampleWSServer> registry =
      NewexampleWSServer(removeChan, *endpoint, io.get_executor(), limits);
  endpoint->RegisterHandler(registry->RenderHandler());

  Router router;
  router.Route("/play", [&endpoint](HttpExchange& exchange) {
    return endpoint->WebsocketHandler(exchange);
  });

  Log("websocket listening on " + options.ws);
  TcpAcceptor plain(io);
  if (Error e = OpenAcceptor(plain, options.ws, "80")) {
    Log("plain listener failed, serving TLS only: " + e.text());
  } else {
    ServePlain(
        plain, router, limits,
        [&stopping](Error stopped) {
          if (stopping) return;  // the graceful stop closed it
          Log("plain listener stopped: " + stopped.text());
          FlushOutput();
          std::_Exit(1);
        },
        Metric::open_plain_connections, [&cores] { return cores.Next(); });
  }

  Log("websocket listening on " + options.wss);
  TcpAcceptor secure(io);
  TlsContexts tls;
  if (Error e = OpenAcceptor(secure, options.wss, "443")) StopWith(e);
  if (Error e = tls.Load(options.cert, options.key)) StopWith(e);
  ServeTls(
      secure, tls, router, limits,
      [&stopping](Error e) {
        if (stopping) return;  // the graceful stop closed it
        Log("TLS listener stopped: " + e.text());
        StopWith(e);
      },
      [&cores] { return cores.Next(); });
  ReloadCertificateOnHangup(io.get_executor(), tls, options.cert, options.key);

  // Health turns to 503 when a graceful stop begins; the metrics listener
  // itself goes on answering until the process ends.
  MetricsListener metrics(io.get_executor(), limits, [&stopping] { return !stopping.load(); });
  if (!options.metrics.empty()) {
    Log("metrics listening on " + options.metrics);
    if (Error e = metrics.Open(options.metrics)) StopWith(e);
  }

  Stop stop{signals, plain, secure, *endpoint, limits, stopping};
  asio::co_spawn(io, StopOnSignal(stop, cores), LogEscaped("stop"));
  cores.Run();
  // Sessions of HTTP clients and the registry's tasks still refer to the
  // endpoint and the registry: the process ends without unwinding them.
  ExitNow(0);
}
