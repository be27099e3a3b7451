#pragma once
// The metrics listener, apart from the public ones: "/metrics" gives the
// process's counts in the Prometheus text format, "/healthz" answers 200
// while the node serves and 503, with the reason, while it does not.
// Nothing else is served.

#include <functional>
#include <string>

#include "common/awaitable.hpp"
#include "common/error.hpp"
#include "common/limits.hpp"
#include "http/router.hpp"

namespace switchboard {

class MetricsListener {
 public:
  // `not_serving` gives why the node does not serve now ("stopping" from the
  // start of a stop), or nothing while it serves.
  MetricsListener(asio::any_io_executor executor, const Limits& limits,
                  std::function<std::string()> not_serving);

  // Takes "host:port" (an empty host: every interface); connections are
  // refused until Serve.
  Error Open(const std::string& address);
  // Listens and serves until the acceptor fails, which is logged.
  Error Serve();

 private:
  const Limits& limits_;
  std::function<std::string()> not_serving_;
  Router router_;
  TcpAcceptor acceptor_;
  std::string address_;
};

}  // namespace switchboard
