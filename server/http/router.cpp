/*
 * Routes a request to a handler by exact match on its decoded path, and builds the short 400, 404
 * and redirect responses. Serve splits and decodes the target, redirects when the path is not in
 * clean form, and only then looks it up, so handlers are reached only through clean paths. Route
 * changes the table without a lock, so routes must be in place before requests are served.
 */
#include "http/router.hpp"

#include <cctype>
#include <optional>

#include "common/hex.hpp"
#include "http/path.hpp"

namespace switchboard {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace {

struct Target {
  std::string path;   // percent-decoded
  std::string query;  // as sent, without the '?'
};

// Gives no result for a cut-off or non-hex escape. "%2F" becomes 2 * 16 + 15 = 47, a slash, which
// then separates path elements like any other; "+" stays a plus.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Percent-encodes every byte for which `keep` is false.
template <class Keep>
std::string PercentEncode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps both table indexes within 0 to 15 for bytes above 0x7F: 0xE9 gives
  // "%E9".
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A decoded path goes back into a Location header only with what may stand
// in a path as sent; the query as it came, less what could break the header.
std::string EscapePath(std::string_view path) {
  // "%" and "?" are not in the kept set: a decoded "?" must go out as "%3F", or the client would
  // take the rest of the path for a query.
  return PercentEncode(path, [](unsigned char c) {
    return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
  });
}

std::string EscapeQuery(std::string_view query) {
  // Keeps "%", so escapes already in the query are not encoded twice, while spaces, control
  // characters such as CR and LF, and non-ASCII bytes are encoded.
  return PercentEncode(query, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Splits an origin-form ("/a?b") or absolute-form ("http://h/a?b") target.
std::optional<Target> ParseTarget(std::string_view target) {
  if (std::size_t scheme = target.find("://");
      scheme != std::string_view::npos && target[0] != '/') {
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find('?');
  // Decoding comes after the split, so an encoded "%3F" stays part of the path.
  std::optional<std::string> path = PercentDecode(target.substr(0, q));
  if (!path) return std::nullopt;
  Target t{std::move(*path), {}};
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  return t;
}

HttpResponse TextResponse(http::status status, unsigned version, bool keep_alive, std::string body,
                          std::string_view content_type) {
  HttpResponse response(status, version);
  response.set(http::field::content_type, content_type);
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  // Must follow the body assignment, since it derives Content-Length from the body.
  response.prepare_payload();
  return response;
}

}  // namespace

// A second call with the same path replaces the handler. The path must be decoded and clean, or no
// request can match it.
void Router::Route(std::string path, RouteHandler handler) {
  routes_[std::move(path)] = std::move(handler);
}

asio::awaitable<void> Router::Serve(HttpExchange& exchange) const {
  const HttpRequest& request = exchange.request();
  std::optional<Target> target = ParseTarget(request.target());
  if (!target) {
    co_await exchange.Respond(BadRequest(request.version()));
    co_return;
  }
  // "//play?x=1" is redirected to "/play?x=1", which passes this check next time. A trailing slash
  // survives cleaning, so "/play" and "/play/" are separate routes.
  if (std::string clean = CleanPath(target->path); clean != target->path) {
    std::string location = EscapePath(clean);
    if (!target->query.empty()) location += "?" + EscapeQuery(target->query);
    co_await exchange.Respond(MovedPermanently(request, location));
    co_return;
  }
  auto route = routes_.find(target->path);
  if (route == routes_.end()) {
    co_await exchange.Respond(NotFound(request));
    co_return;
  }
  // The handler runs from inside the table and may suspend, so its entry must not be replaced
  // meanwhile.
  co_await route->second(exchange);
}

HttpResponse NotFound(const HttpRequest& request) {
  return TextResponse(http::status::not_found, request.version(), request.keep_alive(),
                      "404 page not found\n", "text/plain; charset=utf-8");
}

HttpResponse MovedPermanently(const HttpRequest& request, const std::string& location) {
  // Other methods get an empty body and rely on the Location header alone.
  bool with_body = request.method() == http::verb::get || request.method() == http::verb::head;
  std::string body =
      with_body ? "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n" : "";
  HttpResponse response =
      TextResponse(http::status::moved_permanently, request.version(), request.keep_alive(),
                   std::move(body), "text/html; charset=utf-8");
  response.erase("X-Content-Type-Options");
  response.set(http::field::location, location);
  return response;
}

// Takes just the version, and turns keep-alive off whatever the request asked for.
HttpResponse BadRequest(unsigned version) {
  HttpResponse response = TextResponse(http::status::bad_request, version, false, "400 Bad Request",
                                       "text/plain; charset=utf-8");
  response.erase("X-Content-Type-Options");
  return response;
}

}  // namespace switchboard
