#pragma once
// The route table both listeners share: exact, case-sensitive paths, any
// method, query ignored. Paths not in clean form are redirected to it;
// everything else is answered 404.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>

#include "endpoint/http_exchange.hpp"

namespace switchboard {

using RouteHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

class Router {
 public:
  void Route(std::string path, RouteHandler handler);
  boost::asio::awaitable<void> Serve(HttpExchange& exchange) const;

 private:
  std::map<std::string, RouteHandler, std::less<>> routes_;
};

// The answers the router gives on its own.
HttpResponse NotFound(const HttpRequest& request);
HttpResponse MovedPermanently(const HttpRequest& request, const std::string& location);
HttpResponse BadRequest(unsigned version);

}  // namespace switchboard
