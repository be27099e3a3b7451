#pragma once
// The process's signals: SIGTERM and SIGINT stop it gracefully (or end the
// start-up, before it serves), a second one exits at once; SIGHUP is
// harmless until the reloads wait for it. The whole stop is here, bounded
// by one deadline, Limits::shutdown.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>

#include "app/cores.hpp"
#include "common/awaitable.hpp"
#include "common/limits.hpp"
#include "endpoint/endpoint.hpp"
#include "signalling/cluster/sharded_lobby.hpp"
#include "signalling/lobby.hpp"

namespace switchboard {

using SignalSet = AwaitTuple::as_default_on_t<boost::asio::signal_set>;

// First thing in main: SIGTERM and SIGINT wait, blocked, until the signal set
// that handles them exists; SIGHUP is ignored.
void HoldSignalsForStartUp();
// Once the signal set exists.
void ReleaseStopSignals();

struct Stop {
  SignalSet& signals;
  TcpAcceptor& plain;
  TcpAcceptor& secure;
  Endpoint& endpoint;
  const Limits& limits;
  std::atomic<bool>& stopping;
  const std::atomic<bool>& serving;        // false until the listeners serve
  Lobby* const& lobby;                     // null until it is made
  std::unique_ptr<ShardedLobby>& cluster;  // null for a single process
};

// Waits for SIGTERM or SIGINT, then stops: no new connections, every session
// flushed and closed with 1001, every id released, the node out of its
// lobby, then the cores stop. Before serving begins it ends the start-up.
boost::asio::awaitable<void> StopOnSignal(Stop stop, Cores& cores);

// Before serving, core 0 runs only on the start-up's thread, between its
// steps: once a stop has been asked for, the thread is StopOnSignal's until
// it ends the process.
void HaltIfStopping(boost::asio::io_context& io, const std::atomic<bool>& stopping);

// Writes every pending line out and ends the process.
[[noreturn]] void ExitNow(int status);

}  // namespace switchboard
