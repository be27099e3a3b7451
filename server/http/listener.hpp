#pragma once
// The plain and the TLS listener. Each accepted connection is placed on an
// executor that it keeps for its whole life.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/awaitable.hpp"
#include "common/counters.hpp"
#include "common/error.hpp"
#include "common/limits.hpp"
#include "http/router.hpp"
#include "tls/tls_context.hpp"

namespace switchboard {

class Access;

// Gives the executor the next accepted connection runs on. Empty: a strand
// of the acceptor's own executor.
using Placement = std::function<boost::asio::any_io_executor()>;

// Opens a listening socket on "host:port"; an empty host means every
// interface, an empty address the given default port. The port is a number.
Error OpenAcceptor(TcpAcceptor& acceptor, const std::string& address,
                   const std::string& default_port);
// The same, bound but not listening: the address is held (a port in use
// fails here), while connections are refused until StartListening.
Error BindAcceptor(TcpAcceptor& acceptor, const std::string& address,
                   const std::string& default_port);
Error StartListening(TcpAcceptor& acceptor, const std::string& address,
                     const std::string& default_port);

// Accepts connections until the acceptor fails (or the accept loop throws);
// then calls on_failure once. Open connections count on `open_gauge`; a TLS
// connection takes the context current at its accept. `access`, when not
// null, checks every connection (see access/access.hpp).
void ServePlain(TcpAcceptor& acceptor, const Router& router, const Limits& limits,
                std::function<void(Error)> on_failure,
                Metric open_gauge = Metric::open_plain_connections, Placement place = {},
                const Access* access = nullptr);
void ServeTls(TcpAcceptor& acceptor, const TlsContexts& contexts, const Router& router,
              const Limits& limits, std::function<void(Error)> on_failure, Placement place = {},
              const Access* access = nullptr);

}  // namespace switchboard
