/*
 * Answers a request for ICE servers in two steps: Reply decides the outcome and returns the
 * response with its log line and metric, and Serve supplies the clock, records the outcome and
 * sends it. Reply checks in a fixed order, method, origin, preflight, identity, and the first
 * check that settles the request returns. Only a request that gets past them reaches the secret
 * and has its answer built by IceAnswer.
 */
#include "ice/ice_route.hpp"

#include <openssl/rand.h>

#include <boost/beast/http/status.hpp>
#include <chrono>
#include <optional>

#include "common/log.hpp"

namespace switchboard {
namespace http = boost::beast::http;
namespace {

HttpResponse Send(const HttpRequest& request, http::status status, std::string body,
                  std::string_view content_type) {
  HttpResponse response(status, request.version());
  if (!content_type.empty()) response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

HttpResponse PlainAnswer(const HttpRequest& request, unsigned status, std::string body) {
  return Send(request, static_cast<http::status>(status), std::move(body),
              "text/plain; charset=utf-8");
}

// What a page on `origin` needs to read the answer.
void AllowOrigin(HttpResponse& response, std::string_view origin) {
  // The one origin is echoed instead of a wildcard, so the answer differs by origin and Vary has
  // to say so to caches.
  response.set(http::field::access_control_allow_origin, origin);
  response.set(http::field::vary, "Origin");
}

// A user id nobody else gets: 128 random bits in hexadecimal.
std::optional<std::string> RandomUser() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Each byte gives two digits, high half first: 0xa7 becomes a7, and the id is 32 characters
  // long.
  for (unsigned char b : bytes) id += {kHex[b >> 4], kHex[b & 15]};
  return id;
}

}  // namespace

// The secret is kept by reference and must outlive the route; settings and hooks are owned.
IceRoute::IceRoute(IceSettings settings, const TurnSecret& secret, IdentifyClient identify,
                   OriginAllowed origin_allowed)
    : settings_(std::move(settings)),
      secret_(secret),
      identify_(std::move(identify)),
      origin_allowed_(std::move(origin_allowed)) {}

IceReply IceRoute::Reply(const HttpRequest& request, std::string_view remote,
                         std::int64_t now) const {
  const std::string from = " for " + std::string(remote);
  auto origin_field = request.find(http::field::origin);
  // Presence counts, not content: an empty Origin header is still put to origin_allowed_.
  const bool has_origin = origin_field != request.end();
  const std::string_view origin =
      has_origin ? std::string_view(origin_field->value()) : std::string_view();
  const bool preflight = request.method() == http::verb::options && has_origin &&
                         request.count(http::field::access_control_request_method) > 0;

  if (request.method() != http::verb::get && !preflight) {
    HttpResponse response = PlainAnswer(request, 405, "405 method not allowed\n");
    response.set(http::field::allow, "GET, OPTIONS");
    return {std::move(response),
            "ice: refused with 405" + from + ": the method is " +
                Printable(request.method_string()) + ", not GET",
            Metric::ice_method_not_allowed};
  }
  // Stands before identify_, so that hook is not called for a refused origin. No CORS headers are
  // set, which keeps the page's script from reading the answer.
  if (has_origin && origin_allowed_ && !origin_allowed_(origin)) {
    return {PlainAnswer(request, 403, "403 origin not allowed\n"),
            "ice: refused with 403" + from + ": origin " + Printable(origin) + " is not allowed",
            Metric::ice_refused_origin};
  }
  // Browsers send a preflight without the Authorization header, so it must be settled before
  // identify_ could refuse it.
  if (preflight) {
    HttpResponse response = Send(request, http::status::no_content, "", "");
    response.erase(http::field::content_length);  // a 204 has no body to measure
    AllowOrigin(response, origin);
    response.set(http::field::access_control_allow_methods, "GET");
    response.set(http::field::access_control_allow_headers, "Authorization");
    response.set(http::field::access_control_max_age, "600");
    return {std::move(response), "ice: preflight" + from + " from origin " + Printable(origin),
            Metric::ice_preflights};
  }

  IceIdentity identity = identify_ ? identify_(request) : IceIdentity{};
  if (auto* refusal = std::get_if<IceRefusal>(&identity)) {
    HttpResponse response = PlainAnswer(
        request, refusal->status,
        std::string(http::obsolete_reason(static_cast<http::status>(refusal->status))) + "\n");
    // Without these headers the page's script could not see the status, a 401 for example. The
    // refusal's reason goes to the log alone.
    if (has_origin) AllowOrigin(response, origin);
    return {std::move(response),
            "ice: refused with " + std::to_string(refusal->status) + from + ": " + refusal->reason,
            Metric::ice_refused_identity};
  }
  std::optional<std::string> user;
  if (auto* name = std::get_if<std::string>(&identity)) {
    user = *name;
  } else {
    user = RandomUser();
  }
  if (!user) {
    return {PlainAnswer(request, 500, "500 internal server error\n"),
            "ice: refused with 500" + from + ": no random user id to be had", Metric::ice_failed};
  }

  const std::int64_t ttl = settings_.ttl.count();
  // IceAnswer sees the secret only as a view; this pointer keeps the string alive until it
  // returns.
  std::shared_ptr<const std::string> secret = secret_.Current();
  HttpResponse response =
      Send(request, http::status::ok, IceAnswer(settings_.urls, *secret, *user, now, ttl),
           "application/json");
  if (has_origin) AllowOrigin(response, origin);
  std::string log = settings_.urls.turn.empty()
                        ? "ice: STUN servers" + from
                        : "ice: TURN credentials" + from + " as user " + Printable(*user) +
                              ", until " + std::to_string(now + ttl);
  return {std::move(response), std::move(log), Metric::ice_answered};
}

boost::asio::awaitable<void> IceRoute::Serve(HttpExchange& exchange) const {
  // The TURN server compares the expiry with Unix time, which rules out a steady clock here.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  IceReply reply = Reply(exchange.request(), exchange.remote_address(), now);
  // Counted and logged before the send, so a reply is recorded even when the client has gone; the
  // error from Respond is dropped.
  CountUp(reply.counted);
  Log(reply.log);
  (void)co_await exchange.Respond(std::move(reply.response));
}

}  // namespace switchboard
