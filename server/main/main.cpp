// switchboard: a WebRTC signalling server. Clients join on "/play", get a
// network id, and the server relays their offers, answers and candidates.

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "common/limits.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "endpoint/server.hpp"
#include "main/certificate_reload.hpp"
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

void RunPool(asio::io_context& io, unsigned threads) {
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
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
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  auto work = asio::make_work_guard(io);
  auto removeChan =
      std::make_shared<RemovalQueue>(io.get_executor(), limits.removal_queue_capacity);
  std::unique_ptr<WSServer> endpoint = NewWSServer(removeChan, limits);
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
    ServePlain(plain, router, limits, [](Error stopped) {
      Log("plain listener stopped: " + stopped.text());
      FlushOutput();
      std::_Exit(1);
    });
  }

  Log("websocket listening on " + options.wss);
  TcpAcceptor secure(io);
  TlsContexts tls;
  if (Error e = OpenAcceptor(secure, options.wss, "443")) StopWith(e);
  if (Error e = tls.Load(options.cert, options.key)) StopWith(e);
  ServeTls(secure, tls, router, limits, [](Error e) {
    Log("TLS listener stopped: " + e.text());
    StopWith(e);
  });
  ReloadCertificateOnHangup(io.get_executor(), tls, options.cert, options.key);

  MetricsListener metrics(io.get_executor(), limits, [] { return true; });
  if (!options.metrics.empty()) {
    Log("metrics listening on " + options.metrics);
    if (Error e = metrics.Open(options.metrics)) StopWith(e);
  }

  RunPool(io, threads);
  return 0;
}
