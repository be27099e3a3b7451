/*
 * Decides whether an HTTP request may become a WebSocket session and builds either answer, without
 * I/O or state of its own. A nonzero status from the check is what the failure response is built
 * from. The 101 text is for requests that passed, as it reads the key without checking it again.
 */
#include "endpoint/websocket/handshake.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "endpoint/websocket/frames.hpp"

namespace switchboard {
namespace http = boost::beast::http;
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// With "keep-alive, Upgrade" the first pass compares "keep-alive", the second "Upgrade" with its
// leading space trimmed. Empty items, as in "a,,b", match no real token.
bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (boost::beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool HeaderHasToken(const HttpRequest& request, std::string_view field, std::string_view token) {
  // A header may be repeated on several lines, so each line is searched as its own list.
  auto [first, last] = request.equal_range(field);
  for (auto it = first; it != last; ++it) {
    if (ListHasToken(it->value(), token)) return true;
  }
  return false;
}

HandshakeCheck CheckUpgradeRequest(const HttpRequest& request) {
  if (!HeaderHasToken(request, "Connection", "upgrade")) {
    return {400, "not a WebSocket handshake: no 'upgrade' token in the Connection header"};
  }
  if (!HeaderHasToken(request, "Upgrade", "websocket")) {
    return {400, "not a WebSocket handshake: no 'websocket' token in the Upgrade header"};
  }
  // Reached only with both upgrade headers in place: a plain POST gets 400 above, not 405.
  if (request.method() != http::verb::get) {
    return {405, "not a WebSocket handshake: the method is " +
                     std::string(request.method_string()) + ", not GET"};
  }
  if (!HeaderHasToken(request, "Sec-WebSocket-Version", "13")) {
    return {400, "unsupported WebSocket version: the Sec-WebSocket-Version header lacks 13"};
  }
  auto key = request.find("Sec-WebSocket-Key");
  if (key == request.end() || Trim(key->value()).empty()) {
    return {400, "not a WebSocket handshake: the Sec-WebSocket-Key header is missing or blank"};
  }
  return {};
}

HttpResponse HandshakeFailure(const HttpRequest& request, unsigned status) {
  HttpResponse response(static_cast<http::status>(status), request.version());
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("Sec-Websocket-Version", "13");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::string(http::obsolete_reason(response.result())) + "\n";
  response.keep_alive(request.keep_alive());
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  response.prepare_payload();
  return response;
}

std::string SwitchingProtocols(const HttpRequest& request) {
  // Trimmed below because the check accepts a padded key, while the accept hash covers every
  // character it is given. The local string keeps the trimmed view valid.
  std::string key(request["Sec-WebSocket-Key"]);
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws::AcceptKey(Trim(key)) + "\r\n\r\n";
}

}  // namespace switchboard
