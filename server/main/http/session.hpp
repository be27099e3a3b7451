/*
 * Serves requests one after another on one stream: Run parses each into `request_`, then waits for
 * router.Serve, which is given this object and can call Respond or TakeOver on it. `stream_` shows
 * who owns the connection: TakeOver moves it out, after which Respond fails, a second TakeOver
 * gives null and Run ends without closing. Otherwise Run closes the stream after a read error or a
 * request without keep-alive.
 */
#pragma once
// One HTTP connection, plain or TLS: reads requests, hands each to the
// router, and gives the connection away when a route upgrades it.

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <string>

#include "endpoint/websocket/stream.hpp"
#include "main/http/router.hpp"

namespace switchboard {

namespace beast = boost::beast;

inline constexpr unsigned kHttp11 = 11;  // Beast's form of "HTTP/1.1"

template <class Stream>
class HttpSession final : public HttpExchange {
 public:
  HttpSession(std::unique_ptr<Stream> stream, std::string remote_address, const Limits& limits)
      : stream_(std::move(stream)), remote_address_(std::move(remote_address)), limits_(limits) {}

  asio::awaitable<void> Run(const Router& router) {
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.header_limit(limits_.max_header_bytes);
      parser.body_limit(limits_.max_body_bytes);
      auto [ec, n] = co_await beast::http::async_read(*stream_, buffer_, parser);
      if (ec) {
        // Only errors of the HTTP parser, a header or body over its limit among them, get a 400.
        // Network errors have another category, and at end_of_stream or partial_message the client
        // has stopped sending.
        if (ec.category() ==
                beast::http::make_error_code(beast::http::error::end_of_stream).category() &&
            ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message) {
          (void)co_await Respond(BadRequest(kHttp11));
        }
        break;
      }
      request_ = parser.release();
      co_await router.Serve(*this);
      if (!stream_) co_return;  // taken over by a WebSocket session, which closed it
      if (!request_.keep_alive()) break;
    }
    co_await CloseStream(*stream_, limits_.tls_close_alert);
  }

  const HttpRequest& request() const override { return request_; }
  const std::string& remote_address() const override { return remote_address_; }

  asio::awaitable<Error> Respond(HttpResponse response) override {
    if (!stream_) co_return Error::Make("connection taken over");
    OutputBarrier();
    auto [ec, n] = co_await beast::http::async_write(*stream_, response);
    if (ec) co_return Error::Make(ec.message());
    co_return Error{};
  }

  std::shared_ptr<WebSocketConnection> TakeOver() override {
    if (!stream_) return nullptr;
    auto pending = buffer_.data();
    // Bytes read past the upgrade request already belong to the WebSocket. The view points into
    // `buffer_`, so that is cleared only after the new stream is built.
    std::string_view already_read(static_cast<const char*>(pending.data()), pending.size());
    auto conn =
        std::make_shared<WebSocketStream<Stream>>(std::move(stream_), already_read, limits_);
    buffer_ = {};
    request_ = {};  // a long-lived session keeps nothing of the request
    return conn;
  }

 private:
  std::unique_ptr<Stream> stream_;
  std::string remote_address_;
  // Held by reference, so the Limits must outlive the session.
  const Limits& limits_;
  // Kept across requests, as one read may also bring the start of the next.
  beast::flat_buffer buffer_;
  HttpRequest request_;
};

}  // namespace switchboard
