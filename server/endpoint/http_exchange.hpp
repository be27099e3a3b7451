#pragma once
// One HTTP request on its connection, as a route handler sees it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "endpoint/connection.hpp"

namespace switchboard {

class ConnectionAccess;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual const HttpRequest& request() const = 0;
  // The client's address as host:port ([host]:port for IPv6).
  virtual const std::string& remote_address() const = 0;

  virtual boost::asio::awaitable<Error> Respond(HttpResponse response) = 0;

  // The connection's side of the access checks; null when there are none.
  virtual ConnectionAccess* access() { return nullptr; }

  // Takes the connection away from the HTTP server, with any bytes already
  // read past the request, for a WebSocket session served on `home` (when
  // given, else where the connection is now). None if it cannot be taken;
  // afterwards the HTTP server no longer touches the connection, and
  // request() is no longer valid.
  virtual std::shared_ptr<WebSocketConnection> TakeOver(
      const std::optional<boost::asio::any_io_executor>& home) = 0;
};

}  // namespace switchboard
