#pragma once
// The plain and the TLS listener. Both accept on the shared thread pool and
// run every connection on a strand of its own.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/awaitable.hpp"
#include "common/error.hpp"
#include "common/limits.hpp"
#include "main/http/router.hpp"

namespace switchboard {

// Opens a listening socket on "host:port"; an empty host means every
// interface, an empty address the given default port.
Error OpenAcceptor(TcpAcceptor& acceptor, const std::string& address,
                   const std::string& default_port);

// Reads the PEM certificate chain, then the PEM key, into a TLS context.
Error LoadCertificate(boost::asio::ssl::context& context, const std::string& cert_path,
                      const std::string& key_path);

// Accepts connections until the acceptor fails (or the accept loop throws);
// then calls on_failure once.
void ServePlain(TcpAcceptor& acceptor, const Router& router, const Limits& limits,
                std::function<void(Error)> on_failure);
void ServeTls(TcpAcceptor& acceptor, boost::asio::ssl::context& context, const Router& router,
              const Limits& limits, std::function<void(Error)> on_failure);

}  // namespace switchboard
