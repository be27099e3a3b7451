/*
 * Serves the metrics page and a health check over plain HTTP on an acceptor of their own. The
 * constructor registers both routes, Open binds the address and Serve starts listening on it, so
 * they must be called in that order. Each request builds its answer afresh through Send, which
 * gives the responses their common headers.
 */
#include "app/metrics/listener.hpp"

#include <boost/beast/http/verb.hpp>
#include <string_view>

#include "app/metrics/exposition.hpp"
#include "common/counters.hpp"
#include "common/log.hpp"
#include "http/listener.hpp"

namespace switchboard {
namespace {

namespace http = boost::beast::http;

// Takes version and keep-alive from the request. The version is set first because it decides how
// keep_alive is expressed in the Connection header.
HttpResponse Send(const HttpRequest& request, http::status status, std::string body,
                  std::string_view content_type) {
  HttpResponse response(status, request.version());
  response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  // Derives Content-Length from the body, so it must follow the body assignment.
  response.prepare_payload();
  return response;
}

// Both pages are read-only: GET and HEAD only.
bool Readable(const HttpRequest& request) {
  return request.method() == http::verb::get || request.method() == http::verb::head;
}

HttpResponse MethodNotAllowed(const HttpRequest& request) {
  HttpResponse response = Send(request, http::status::method_not_allowed,
                               "405 method not allowed\n", "text/plain; charset=utf-8");
  // HTTP requires a 405 to name the permitted methods. Keep this list in step with Readable.
  response.set(http::field::allow, "GET, HEAD");
  return response;
}

}  // namespace

// The limits are kept by reference and must outlive the listener.
MetricsListener::MetricsListener(asio::any_io_executor executor, const Limits& limits,
                                 std::function<std::string()> not_serving)
    : limits_(limits), not_serving_(std::move(not_serving)), acceptor_(std::move(executor)) {
  router_.Route("/metrics", [](HttpExchange& exchange) -> asio::awaitable<void> {
    const HttpRequest& request = exchange.request();
    if (!Readable(request)) {
      (void)co_await exchange.Respond(MethodNotAllowed(request));
      co_return;
    }
    (void)co_await exchange.Respond(
        Send(request, http::status::ok, MetricsPage(), kExpositionContentType));
  });
  // Captures this, so the listener must stay at its address while requests can run.
  router_.Route("/healthz", [this](HttpExchange& exchange) -> asio::awaitable<void> {
    const HttpRequest& request = exchange.request();
    if (!Readable(request)) {
      (void)co_await exchange.Respond(MethodNotAllowed(request));
      co_return;
    }
    // Built before the co_await: GCC 12 mishandles temporaries of a
    // conditional expression inside a co_await's full-expression.
    const std::string reason = not_serving_();
    // Status and body derive from one reading, so they agree: "stopping" gives 503 with
    // "stopping", an empty reason 200 with "ok".
    const http::status status =
        reason.empty() ? http::status::ok : http::status::service_unavailable;
    std::string body = reason.empty() ? std::string("ok\n") : reason + "\n";
    HttpResponse response = Send(request, status, std::move(body), "text/plain; charset=utf-8");
    (void)co_await exchange.Respond(std::move(response));
  });
}

Error MetricsListener::Open(const std::string& address) {
  // Kept because Serve passes the same address to StartListening.
  address_ = address;
  return BindAcceptor(acceptor_, address, "80");
}

Error MetricsListener::Serve() {
  // A failure here goes back to the caller before anything is served; a later one reaches just the
  // callback below.
  if (Error e = StartListening(acceptor_, address_, "80")) return e;
  ServePlain(
      acceptor_, router_, limits_,
      [](Error stopped) {
        // A stop without an error is not logged.
        if (stopped) Log("metrics listener stopped: " + stopped.text());
      },
      Metric::open_metrics_connections);
  return {};
}

}  // namespace switchboard
