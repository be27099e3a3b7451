/*
 * Turns an address string into an open TCP acceptor, then runs the loop that accepts connections
 * and hands each one to an HTTP session, plain or over TLS. Opening resolves the host and tries
 * the resulting endpoints in turn until one binds; listening happens in that step or later,
 * through StartListening. Serving starts one accept-loop coroutine on the acceptor's executor, and
 * that loop starts a separate coroutine per connection. The acceptor, router, limits and TLS
 * contexts are held by reference and the access object by pointer, so they must outlive the
 * coroutines that use them.
 */
#include "http/listener.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "common/io_errors.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "http/session.hpp"

namespace switchboard {
namespace {

using tcp = asio::ip::tcp;

// An IPv4 peer on a dual-stack socket appears as a mapped IPv6 address, so it is unwrapped first.
// Real IPv6 gets brackets, as in "[::1]:80", to keep the port's colon distinct.
std::string AddressText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

struct HostPort {
  std::string host, port;
};

// Splits at the last colon, so "[::1]:80" gives "::1" and "80", and ":80" gives an empty host.
// Without a colon there is no result. The port text is not checked here; the resolver does that in
// Open.
std::optional<HostPort> SplitHostPort(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{host, address.substr(colon + 1)};
}

std::string FullAddress(const std::string& address, const std::string& default_port) {
  return address.empty() ? ":" + default_port : address;
}

// Each step runs only while `ec` is clear, so the message reports the first failure. A failed
// acceptor is closed because Open reuses it for the next endpoint, and opening one that is already
// open is an error.
Error Listen(TcpAcceptor& acceptor, const tcp::endpoint& endpoint, const std::string& address,
             bool listen) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // This option and the one below act on how the address is bound, so both must come before bind.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec && listen) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error::Make("listen tcp " + address + ": " + ec.message());
  }
  return {};
}

// Accept errors such as running out of descriptors are passing: wait, then go on.
asio::awaitable<void> BackOff(Limits::Duration& delay, const boost::system::error_code& ec,
                              const Limits& limits) {
  // The delay belongs to the caller and so grows across calls: with a minimum of 5 and a maximum
  // of 30 the waits are 5, 10, 20, 30, 30. Zero means that the previous accept succeeded.
  delay = std::min(delay == Limits::Duration(0) ? limits.accept_backoff_min : delay * 2,
                   limits.accept_backoff_max);
  Log("accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
  Timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait();
}

// A connection's coroutine ends on its own; an exception that escapes it
// ends that connection only, with a log line.
void LogFailedConnection(std::exception_ptr thrown) {
  if (thrown) Log("connection failed: " + ExceptionText(thrown));
}

// The stream and the address are taken by value so that they live in the coroutine's frame, which
// outlasts the accept-loop iteration that passed them in.
template <class Stream>
asio::awaitable<void> ServeConnection(std::unique_ptr<Stream> stream, std::string remote,
                                      const Router& router, const Limits& limits,
                                      const Access* access) {
  HttpSession<Stream> session(std::move(stream), std::move(remote), limits, access);
  co_await session.Run(router);
}

// Makes a new strand per call, so one connection's handlers never overlap, while different
// connections can still run in parallel if the underlying executor has several threads.
asio::any_io_executor PlaceNext(TcpAcceptor& acceptor, const Placement& place) {
  if (place) return place();
  return asio::make_strand(acceptor.get_executor());
}

// Accepts until the acceptor fails, running each connection on the executor
// `place` gives it, as `serve(socket, remote address)`.
template <class ServeConnection>
asio::awaitable<Error> AcceptLoop(TcpAcceptor& acceptor, ServeConnection serve,
                                  const Limits& limits, Placement place) {
  Limits::Duration delay(0);
  for (;;) {
    // Chosen before the accept because the new socket is created on this executor; the session is
    // spawned on the same one below. A retry after a failed accept asks for a placement again.
    asio::any_io_executor home = PlaceNext(acceptor, place);
    auto [ec, socket] = co_await acceptor.async_accept(home);
    // The only way out of the loop besides an exception, so a returned Error always holds a
    // failure.
    if (ec && IsFatalAcceptError(ec)) co_return Error::Make("accept: " + ec.message());
    if (ec) {
      co_await BackOff(delay, ec, limits);
      continue;
    }
    delay = Limits::Duration(0);
    // The peer may already be gone, so failures of these two calls are ignored and the session
    // finds out on its own.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string remote = AddressText(socket.remote_endpoint(ignored));
    // Spawning does not wait for the session, so the loop goes straight back to accepting.
    asio::co_spawn(home, serve(std::move(socket), std::move(remote)), LogFailedConnection);
  }
}

template <class ServeConnection>
void Serve(TcpAcceptor& acceptor, ServeConnection serve, const Limits& limits,
           std::function<void(Error)> on_failure, Placement place) {
  asio::co_spawn(acceptor.get_executor(),
                 AcceptLoop(acceptor, std::move(serve), limits, std::move(place)),
                 [on_failure](std::exception_ptr thrown, Error error) {
                   // An exception leaves no usable Error, so one is made from its text; both
                   // endings then reach the same single on_failure call.
                   if (thrown) error = Error::Make("listener failed: " + ExceptionText(thrown));
                   on_failure(std::move(error));
                 });
}

Error Open(TcpAcceptor& acceptor, const std::string& address, const std::string& default_port,
           bool listen) {
  std::string full = FullAddress(address, default_port);
  std::optional<HostPort> parts = SplitHostPort(full);
  if (!parts) return Error::Make("listen tcp: address " + full + ": missing port in address");
  tcp::resolver resolver(acceptor.get_executor());
  boost::system::error_code ec;
  // With `passive`, an empty host resolves to the wildcard addresses; with `numeric_service`, a
  // service name such as "http" is rejected. The call is synchronous and holds the calling thread
  // until it finishes.
  auto results = resolver.resolve(parts->host, parts->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Error::Make("listen tcp " + full + ": " + ec.message());
  // Returned as it stands only if the resolver gives no endpoints; otherwise each failed attempt
  // replaces it, and the caller sees the last one.
  Error last = Error::Make("listen tcp " + full + ": no address");
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  // For "every interface" a dual-stack IPv6 socket serves both families: try it first.
  if (parts->host.empty()) {
    // The order within each family is kept. IPv4 endpoints move behind the IPv6 ones and serve as
    // the fallback where an IPv6 socket can't be opened.
    std::stable_partition(endpoints.begin(), endpoints.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v6(); });
  }
  for (const tcp::endpoint& endpoint : endpoints) {
    // An Error tests true when it holds a failure, so the first endpoint that works ends the
    // search.
    if (!(last = Listen(acceptor, endpoint, full, listen))) return {};
  }
  return last;
}

}  // namespace

Error OpenAcceptor(TcpAcceptor& acceptor, const std::string& address,
                   const std::string& default_port) {
  return Open(acceptor, address, default_port, true);
}

Error BindAcceptor(TcpAcceptor& acceptor, const std::string& address,
                   const std::string& default_port) {
  return Open(acceptor, address, default_port, false);
}

// Expects an acceptor already bound by BindAcceptor. On failure the acceptor is closed, which
// gives up the held address, so another attempt has to bind again.
Error StartListening(TcpAcceptor& acceptor, const std::string& address,
                     const std::string& default_port) {
  boost::system::error_code ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return {};
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return Error::Make("listen tcp " + FullAddress(address, default_port) + ": " + ec.message());
}

void ServePlain(TcpAcceptor& acceptor, const Router& router, const Limits& limits,
                std::function<void(Error)> on_failure, Metric open_gauge, Placement place,
                const Access* access) {
  // A plain function that returns ServeConnection's coroutine, not a coroutine itself, so no
  // session depends on the lambda's own captures staying alive.
  auto serve = [&router, &limits, open_gauge, access](TcpSocket socket, std::string remote) {
    return ServeConnection(std::make_unique<PlainStream>(std::move(socket), open_gauge),
                           std::move(remote), router, limits, access);
  };
  Serve(acceptor, serve, limits, std::move(on_failure), std::move(place));
}

void ServeTls(TcpAcceptor& acceptor, const TlsContexts& contexts, const Router& router,
              const Limits& limits, std::function<void(Error)> on_failure, Placement place,
              const Access* access) {
  auto serve = [&router, &contexts, &limits, access](TcpSocket socket, std::string remote) {
    // Current() is called here, once per accepted connection, rather than once when serving
    // starts.
    return ServeConnection(std::make_unique<TlsStream>(std::move(socket), contexts.Current()),
                           std::move(remote), router, limits, access);
  };
  Serve(acceptor, serve, limits, std::move(on_failure), std::move(place));
}

}  // namespace switchboard
