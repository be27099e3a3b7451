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
#include <optional>
#include <vector>

#include "access/access.hpp"
#include "access/key_reload.hpp"
#include "app/core_placement.hpp"
#include "app/cores.hpp"
#include "app/graceful_stop.hpp"
#include "app/hidden_password.hpp"
#include "app/metrics/exposition.hpp"
#include "app/metrics/listener.hpp"
#include "app/metrics/process_stats.hpp"
#include "app/options.hpp"
#include "common/limits.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/spawn.hpp"
#include "endpoint/endpoint.hpp"
#include "endpoint/websocket/handshake.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "ice/ice_route.hpp"
#include "signalling/cluster/sharded_lobby.hpp"
#include "signalling/room.hpp"
#include "signalling/single_node_lobby.hpp"
#include "tls/certificate_reload.hpp"
#include "tls/tls_context.hpp"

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
// process_max_fds on the metrics page shows the limit in force.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised{limit.rlim_max, limit.rlim_max};
  (void)setrlimit(RLIMIT_NOFILE, &raised);
}

// Connections the descriptor limit must leave room for, beside the
// descriptors the process holds once it is set up; with fewer, one line says so.
constexpr rlim_t kConnectionsFloor = 1024;

void WarnIfFewDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const std::optional<std::int64_t> open = ReadProcessStats().open_fds;
  if (!open) return;
  const rlim_t held = static_cast<rlim_t>(*open);
  if (limit.rlim_cur >= held + kConnectionsFloor) return;
  const rlim_t room = limit.rlim_cur > held ? limit.rlim_cur - held : 0;
  Log("descriptor limit " + std::to_string(limit.rlim_cur) + " leaves room for " +
      std::to_string(room) + " connections; raise it (ulimit -n, LimitNOFILE) to serve more");
}

// Runs a start-up task on this thread alone, before the cores start: core 0
// and, for the steps of Redis shards placed on other cores, theirs too.
Error RunBeforeServing(Cores& cores, const std::atomic<bool>& stopping,
                       asio::awaitable<Error> task) {
  asio::io_context& io = cores.first();
  std::optional<Error> result;
  asio::co_spawn(io, std::move(task), [&result](std::exception_ptr thrown, Error e) {
    result = thrown ? Error::Make(ExceptionText(thrown)) : std::move(e);
  });
  while (!result) {
    std::size_t ran = 0;
    for (unsigned core = 1; core < cores.size(); ++core) ran += cores.at(core).poll();
    if (ran == 0) {
      io.run_one_for(std::chrono::milliseconds(cores.size() > 1 ? 1 : 1000));
    } else {
      io.poll();
    }
    HaltIfStopping(io, stopping);
  }
  return std::move(*result);
}

// Shard i's Redis traffic on core i (modulo the cores): the first shard on
// core 0 as with one Redis, the others beside connections, so that a node's
// cross-node relays grow with its shards instead of sharing one thread.
ShardedLobby::CoreOf CoreOfShard(Cores& cores) {
  return [&cores](std::size_t shard) -> asio::io_context& { return cores.at(shard); };
}

// With -redis, the lobby is shared with every node started with the same
// URL (checked with the options). `join` false: the node will not serve,
// so it never contacts Redis.
std::unique_ptr<ShardedLobby> JoinCluster(const std::string& text, bool join,
                                          std::shared_ptr<ClosedPeerQueue> closed_peers,
                                          Endpoint& endpoint, Cores& cores,
                                          const std::atomic<bool>& stopping, const Limits& limits) {
  asio::io_context& io = cores.first();
  auto parsed = ParseRedisShards(text);
  if (auto* e = std::get_if<Error>(&parsed)) StopWith(*e);
  std::vector<std::string> shown;
  for (std::string_view url : SplitRedisShards(text)) shown.push_back(RedactedRedisUrl(url));
  Log("cluster: lobby shared through redis at " + RedactedRedisUrl(text));
  auto cluster = std::make_unique<ShardedLobby>(std::get<std::vector<RedisUrl>>(std::move(parsed)),
                                                std::move(shown), std::move(closed_peers), endpoint,
                                                io, CoreOfShard(cores), limits);
  if (!join) return cluster;
  if (Error e = RunBeforeServing(cores, stopping, cluster->Start())) StopWith(e);
  return cluster;
}

// With join tokens, /ice asks for one as the upgrade does, and the token's
// subject is the TURN credential's user (a random one when it names none).
IdentifyClient IceIdentityOf(const Access* access) {
  if (!access || !access->keys()) return {};
  return [access](const HttpRequest& request) -> IceIdentity {
    TokenCheck check = access->CheckRequestToken(request);
    if (check.failure != TokenFailure::none) {
      CountUp(Metric::rejected_unauthorized);
      return IceRefusal{401, Access::RefusalReason(check)};
    }
    if (check.subject.empty()) return IceAnonymous{};
    return std::move(check.subject);
  };
}

// With -origins, only the pages of those origins may read /ice's answers.
OriginAllowed IceOriginCheck(const Access* access) {
  if (!access || !access->checks_origins()) return {};
  return [access](std::string_view origin) {
    if (access->AllowsOrigin(origin)) return true;
    CountUp(Metric::rejected_forbidden_origin);
    return false;
  };
}

// With -ice-urls, GET /ice hands out the STUN and TURN servers; a TURN
// secret that cannot be read ends start-up as a TLS listener would.
void ServeIce(const Options& options, asio::io_context& io, Router& router, TurnSecret& secret,
              std::optional<IceRoute>& route, const Access* access) {
  if (options.ice_urls.empty()) {
    if (!options.turn_secret.empty()) Log("turn secret not read: no -ice-urls, no /ice");
    return;
  }
  auto settings = std::get<IceSettings>(
      ParseIceSettings(options.ice_urls, options.turn_secret, options.turn_ttl));
  if (!settings.urls.turn.empty()) {
    if (Error e = secret.Load(settings.secret_path)) StopWith(e);
    ReloadTurnSecretOnHangup(io.get_executor(), secret, settings.secret_path);
  } else if (!settings.secret_path.empty()) {
    Log("turn secret not read: -ice-urls has no turn: or turns: URL");
  }
  Log("ice servers on /ice: " + std::to_string(settings.urls.stun.size()) + " STUN and " +
      std::to_string(settings.urls.turn.size()) + " TURN URLs, credentials valid for " +
      std::to_string(settings.ttl.count()) + " s");
  route.emplace(std::move(settings), secret, IceIdentityOf(access), IceOriginCheck(access));
  router.Route("/ice", [&route](HttpExchange& exchange) { return route->Serve(exchange); });
  ShowIceRequests();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a reader gone from a pipe is a write error, never the end
  HoldSignalsForStartUp();
  ConfigureAllocator();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  ParsedCommandLine parsed = ParseCommandLine(argc > 0 ? argv[0] : "switchboard", args);
  if (!parsed.run) {
    std::cout << parsed.output << std::flush;
    std::cerr << parsed.error_output << std::flush;
    return parsed.exit_status;
  }
  const Options& options = parsed.options;
  HideRedisPassword(argc, argv, options.redis);

  Limits limits;
  limits.connections_per_address = options.conns_per_ip;
  limits.messages_per_second = options.rate;
  limits.cluster_heartbeat_ttl = RedisHeartbeatOf(options);
  if (const char* overrides = std::getenv("SWITCHBOARD_TEST_LIMITS")) {
    if (Error e = ApplyLimitOverrides(limits, overrides)) {
      std::cerr << e.text() << "\n";
      return 2;
    }
  }
  SetLogStall(limits.log_stall);

  // With no access option there is no Access, and no check on any connection.
  // A join key that does not load ends the start before anything else opens.
  auto made = Access::Make({options.trusted_proxies, options.proxy_protocol, options.origins,
                            options.auth_key, options.auth_audience},
                           limits);
  if (auto* e = std::get_if<Error>(&made)) StopWith(*e);
  std::unique_ptr<Access> access = std::get<std::unique_ptr<Access>>(std::move(made));

  RaiseDescriptorLimit();
  Cores cores(UsableCores());
  // On one node a named room's sessions share a core, so that its signalling
  // stays on one thread; with several nodes it crosses through Redis anyway.
  CorePlacement placement(cores, options.redis.empty());
  ShowSessionsPerCore([&placement] { return placement.OpenPerCore(); });
  asio::io_context& io = cores.first();  // the process's own tasks run on core 0
  SignalSet signals(io, SIGTERM, SIGINT);
  ReleaseStopSignals();
  std::atomic<bool> stopping = false;
  std::atomic<bool> serving = false;
  auto closed_peers =
      std::make_shared<ClosedPeerQueue>(io.get_executor(), limits.removal_queue_capacity);
  std::unique_ptr<Endpoint> endpoint = MakeEndpoint(closed_peers, limits, io.get_executor());
  std::unique_ptr<SingleNodeLobby> single_node;
  std::unique_ptr<ShardedLobby> cluster;
  Lobby* lobby = nullptr;
  TcpAcceptor plain(io);
  TcpAcceptor secure(io);
  Stop stop{signals, plain, secure, *endpoint, limits, stopping, serving, lobby, cluster};
  asio::co_spawn(io, StopOnSignal(stop, cores), LogEscaped("stop"));

  // Everything that can fail here is tried before the node joins a lobby;
  // each failure is reported below, in the order of the log's lines. The
  // listeners hold their addresses but refuse connections until the node
  // serves.
  Error plain_failed = BindAcceptor(plain, options.ws, "80");
  TlsContexts tls;
  Error secure_failed = BindAcceptor(secure, options.wss, "443");
  if (!secure_failed) secure_failed = tls.Load(options.cert, options.key);
  if (!secure_failed) ReloadCertificateOnHangup(io.get_executor(), tls, options.cert, options.key);
  if (!secure_failed && access && access->keys()) {
    ReloadJoinKeyOnHangup(io.get_executor(), *access->keys(), options.auth_key);
  }
  // Health turns to 503 when a graceful stop begins, and while a node has no
  // lobby to serve; the metrics listener itself answers until the process ends.
  MetricsListener metrics(io.get_executor(), limits, [&stopping, &cluster]() -> std::string {
    if (stopping.load()) return "stopping";
    if (cluster && !cluster->Available()) return "unavailable: the lobby's redis is unreachable";
    return {};
  });
  Error metrics_failed;
  if (!secure_failed && !options.metrics.empty()) metrics_failed = metrics.Open(options.metrics);
  const bool can_serve = !secure_failed && !metrics_failed;
  HaltIfStopping(io, stopping);

  // A TURN secret that cannot be read ends start-up before the node joins a lobby.
  Router router;
  TurnSecret turn_secret;
  std::optional<IceRoute> ice;
  if (can_serve) ServeIce(options, io, router, turn_secret, ice, access.get());

  if (options.redis.empty()) {
    single_node = MakeSingleNodeLobby(closed_peers, *endpoint, io.get_executor(), limits);
    lobby = single_node.get();
    endpoint->RegisterHandlers(SignallingHandlers(*single_node));
  } else {
    cluster =
        JoinCluster(options.redis, can_serve, closed_peers, *endpoint, cores, stopping, limits);
    cores.ReserveFirst();
    lobby = cluster.get();
    endpoint->RegisterHandlers(SignallingHandlers(*cluster));
  }

  endpoint->SetPlacement(&placement);
  if (access) {
    endpoint->SetAccessCheck([&access](HttpExchange& exchange) {
      return access->Admit(exchange.request(), exchange.access());
    });
  }
  // The room a session joins, named in its query, or by its join token.
  endpoint->SetAdmission(
      [&cluster](const HttpRequest& request, const std::optional<std::string>& token_room) {
        SessionAdmission admission = ChooseRoom(QueryOf(request.target()), token_room);
        // With several shards, a room whose shard is down takes no session.
        if (admission.status == 0 && cluster && !cluster->AvailableFor(admission.room)) {
          admission.status = 503;
          admission.reason = "the redis of room \"" + admission.room + "\" is unreachable";
        }
        return admission;
      });

  router.Route("/play", [&endpoint, &cluster](HttpExchange& exchange) -> asio::awaitable<void> {
    // Out of the lobby, a node takes no session: it could hand out no id.
    if (cluster && !cluster->Available()) {
      Log("upgrade: refused with 503, the lobby's redis is unreachable");
      (void)co_await exchange.Respond(HandshakeFailure(exchange.request(), 503));
      co_return;
    }
    co_await endpoint->ServeSession(exchange);
  });

  // Listening fails only if another socket took the address since the bind.
  // A listener accepts once the start-up's lines before it are out.
  Log("websocket listening on " + options.ws);
  OutputBarrier();
  if (!plain_failed) plain_failed = StartListening(plain, options.ws, "80");
  if (plain_failed) Log("plain listener failed, serving TLS only: " + plain_failed.text());
  Log("websocket listening on " + options.wss);
  OutputBarrier();
  if (!secure_failed) secure_failed = StartListening(secure, options.wss, "443");
  if (secure_failed) StopWith(secure_failed);
  if (!options.metrics.empty()) {
    Log("metrics listening on " + options.metrics);
    if (!metrics_failed) metrics_failed = metrics.Serve();
    if (metrics_failed) StopWith(metrics_failed);
  }
  WarnIfFewDescriptors();
  HaltIfStopping(io, stopping);

  serving = true;
  if (!plain_failed) {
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
  ServeTls(
      secure, tls, router, limits,
      [&stopping](Error e) {
        if (stopping) return;  // the graceful stop closed it
        Log("TLS listener stopped: " + e.text());
        StopWith(e);
      },
      [&cores] { return cores.Next(); }, access.get());

  cores.Run();
  // Sessions of HTTP clients and the lobby's tasks still refer to the
  // endpoint and the lobby: the process ends without unwinding them.
  ExitNow(0);
}
