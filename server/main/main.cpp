// switchboard: a WebRTC signalling server. Clients join on "/play", get a
// network id, and the server relays their offers, answers and candidates.

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "access/access.hpp"
#include "access/key_reload.hpp"
#include "common/limits.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/spawn.hpp"
#include "endpoint/server.hpp"
#include "endpoint/websocket/handshake.hpp"
#include "main/certificate_reload.hpp"
#include "main/cluster/cluster_registry.hpp"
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
  ClusterRegistry* cluster;  // null for a single process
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
  if (stop.cluster) co_await stop.cluster->Leave();
  limit.cancel();
  cores.Stop();
}

// Runs a start-up task on this thread alone, before the cores start.
Error RunBeforeServing(asio::io_context& io, asio::awaitable<Error> task) {
  std::optional<Error> result;
  asio::co_spawn(io, std::move(task), [&result](std::exception_ptr thrown, Error e) {
    result = thrown ? Error::Make(ExceptionText(thrown)) : std::move(e);
  });
  while (!result) io.run_one();
  return std::move(*result);
}

// With -redis, the lobby is shared with every node started with the same
// URL; a URL that cannot be used ends start-up as a TLS listener would.
std::unique_ptr<ClusterRegistry> JoinCluster(const std::string& text,
                                             std::shared_ptr<RemovalQueue> removeChan,
                                             WSServer& endpoint, asio::io_context& io,
                                             const Limits& limits) {
  auto parsed = ParseRedisUrl(text);
  if (auto* e = std::get_if<Error>(&parsed)) StopWith(*e);
  const std::string shown = RedactedRedisUrl(text);
  Log("cluster: lobby shared through redis at " + shown);
  auto cluster =
      std::make_unique<ClusterRegistry>(std::get<RedisUrl>(parsed), shown, std::move(removeChan),
                                        endpoint, asio::make_strand(io), limits);
  if (Error e = RunBeforeServing(io, cluster->Start())) StopWith(e);
  return cluster;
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
  limits.connections_per_address = options.conns_per_ip;
  limits.messages_per_second = options.rate;
  if (const char* overrides = std::getenv("SWITCHBOARD_TEST_LIMITS")) {
    if (Error e = ApplyLimitOverrides(limits, overrides)) {
      std::cerr << e.text() << "\n";
      return 2;
    }
  }

  // With no access option there is no Access, and no check on any connection.
  // A join key that does not load ends the start before anything else opens.
  auto made = Access::Make({options.trusted_proxies, options.proxy_protocol, options.origins,
                            options.auth_key, options.auth_audience},
                           limits);
  if (auto* e = std::get_if<Error>(&made)) StopWith(*e);
  std::unique_ptr<Access> access = std::get<std::unique_ptr<Access>>(std::move(made));

  RaiseDescriptorLimit();
  Cores cores(UsableCores());
  asio::io_context& io = cores.first();  // the process's own tasks run on core 0
  SignalSet signals(io, SIGTERM, SIGINT);
  std::atomic<bool> stopping = false;
  auto removeChan =
      std::make_shared<RemovalQueue>(io.get_executor(), limits.removal_queue_capacity);
  std::unique_ptr<WSServer> endpoint = NewWSServer(removeChan, limits, io.get_executor());
  std::unique_ptr<exampleWSServer> registry;
  std::unique_ptr<ClusterRegistry> cluster;
  if (options.redis.empty()) {
    registry = NewexampleWSServer(removeChan, *endpoint, io.get_executor(), limits);
    endpoint->RegisterHandler(registry->RenderHandler());
  } else {
    cluster = JoinCluster(options.redis, removeChan, *endpoint, io, limits);
    cores.ReserveFirst();
    endpoint->RegisterHandler(RenderHandlers(*cluster));
  }

  if (access) {
    endpoint->SetAdmission([&access](HttpExchange& exchange) {
      return access->Admit(exchange.request(), exchange.access());
    });
  }

  Router router;
  router.Route("/play", [&endpoint, &cluster](HttpExchange& exchange) -> asio::awaitable<void> {
    // Out of the lobby, a node takes no session: it could hand out no id.
    if (cluster && !cluster->Available()) {
      Log("upgrade: refused with 503, the lobby's redis is unreachable");
      (void)co_await exchange.Respond(HandshakeFailure(exchange.request(), 503));
      co_return;
    }
    co_await endpoint->WebsocketHandler(exchange);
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
        Metric::open_plain_connections, [&cores] { return cores.Next(); }, access.get());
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
      [&cores] { return cores.Next(); }, access.get());
  ReloadCertificateOnHangup(io.get_executor(), tls, options.cert, options.key);
  if (access && access->keys())
    ReloadJoinKeyOnHangup(io.get_executor(), *access->keys(), options.auth_key);

  // Health turns to 503 when a graceful stop begins; the metrics listener
  // itself goes on answering until the process ends.
  MetricsListener metrics(io.get_executor(), limits, [&stopping] { return !stopping.load(); });
  if (!options.metrics.empty()) {
    Log("metrics listening on " + options.metrics);
    if (Error e = metrics.Open(options.metrics)) StopWith(e);
  }

  Stop stop{signals, plain, secure, *endpoint, limits, stopping, cluster.get()};
  asio::co_spawn(io, StopOnSignal(stop, cores), LogEscaped("stop"));
  cores.Run();
  // Sessions of HTTP clients and the registry's tasks still refer to the
  // endpoint and the registry: the process ends without unwinding them.
  ExitNow(0);
}
