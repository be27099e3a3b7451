#pragma once
// One HTTP connection, plain or TLS: the TLS handshake where there is one,
// then requests read one by one and handed to the router, until a route
// upgrades the connection and takes it away.
//
// Until then one timer holds the connection's current deadline: the
// handshake, a request's head, its body, the idle time between requests.
// When it passes the connection is cut, without an answer and without a log
// line; only a process-wide count records it.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "access/connection_access.hpp"
#include "common/counters.hpp"
#include "common/expired_deadlines.hpp"
#include "common/io_errors.hpp"
#include "common/log.hpp"
#include "endpoint/websocket/stream.hpp"
#include "http/router.hpp"

namespace switchboard {

namespace beast = boost::beast;

inline constexpr unsigned kHttp11 = 11;  // Beast's form of "HTTP/1.1"

// False when the request has Transfer-Encoding and its last coding is not
// chunked: then the length of the body cannot be known, and reading on
// would take the rest of it for the next request.
inline bool FramingIsSound(const HttpRequest& request) {
  std::string_view last;
  bool present = false;
  for (const auto& field : request) {
    if (field.name() != beast::http::field::transfer_encoding) continue;
    present = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return !present || beast::iequals(last, "chunked");
}

template <class Stream>
class HttpSession final : public HttpExchange {
 public:
  // `access`: null when no access check is asked for.
  HttpSession(std::unique_ptr<Stream> stream, std::string remote_address, const Limits& limits,
              const Access* access = nullptr)
      : stream_(std::move(stream)),
        remote_address_(std::move(remote_address)),
        limits_(limits),
        deadline_(stream_->get_executor()),
        self_(std::make_shared<HttpSession*>(this)),
        access_(access) {}
  ~HttpSession() override { *self_ = nullptr; }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  asio::awaitable<void> Run(const Router& router) {
    if (access_ && !co_await StartAccess()) co_return;
    if (!co_await Handshake()) co_return;
    Arm(Phase::request_head, limits_.request_head);
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      if (!co_await ReadRequest(parser)) break;
      request_ = parser.release();
      if (connection_access_) remote_address_ = connection_access_->ForRequest(request_);
      // HTTP/1.0 knows no Transfer-Encoding: such a request is answered, but
      // its framing is not trusted for a next one.
      if (request_.version() < kHttp11 && request_.count(beast::http::field::transfer_encoding)) {
        request_.keep_alive(false);
      }
      co_await router.Serve(*this);
      if (!stream_) co_return;  // taken over by a WebSocket session
      if (cut_ || close_after_ || !request_.keep_alive()) break;
      if (!co_await AwaitNextRequest()) break;
    }
    Disarm();
    if (!cut_) co_await CloseStream(*stream_, limits_.tls_close_alert);
  }

  const HttpRequest& request() const override { return request_; }
  const std::string& remote_address() const override { return remote_address_; }
  ConnectionAccess* access() override {
    return connection_access_ ? &*connection_access_ : nullptr;
  }

  asio::awaitable<Error> Respond(HttpResponse response) override {
    if (!stream_) co_return Error::Make("connection taken over");
    if (!response.keep_alive()) close_after_ = true;
    beast::http::response_serializer<beast::http::string_body> serializer(response);
    OutputBarrier();
    // The answer to HEAD is the head a GET would get, Content-Length
    // included, and nothing after it.
    boost::system::error_code ec;
    if (head_request_) {
      std::tie(ec, std::ignore) = co_await beast::http::async_write_header(*stream_, serializer);
    } else {
      std::tie(ec, std::ignore) = co_await beast::http::async_write(*stream_, serializer);
    }
    if (ec) co_return Error::Make(ec.message());
    co_return Error{};
  }

  std::shared_ptr<WebSocketConnection> TakeOver(
      const std::optional<asio::any_io_executor>& home) override {
    if (!stream_) return nullptr;
    Disarm();  // the WebSocket session keeps deadlines of its own
    // Nothing waits on the stream between requests, so it can change cores.
    if (home) {
      boost::system::error_code ec;
      stream_->MoveTo(*home, ec);
      if (ec) {
        Log("upgrade: the connection cannot move to its room's core: " + ec.message());
        return nullptr;
      }
    }
    auto pending = buffer_.data();
    std::string_view already_read(static_cast<const char*>(pending.data()), pending.size());
    auto conn =
        std::make_shared<WebSocketStream<Stream>>(std::move(stream_), already_read, limits_);
    buffer_ = {};
    request_ = {};  // a long-lived session keeps nothing of the request
    if (connection_access_) conn->HoldUntilClosed(connection_access_->TakeSlot());
    return conn;
  }

 private:
  using Parser = beast::http::request_parser<beast::http::string_body>;
  enum class Phase { tls_handshake, request_head, request_body, keep_alive_idle };

  // Who the client is, before any byte is read: with -proxy-protocol a
  // trusted peer's PROXY header comes first, within the request head's
  // limit. False when the connection is cut.
  asio::awaitable<bool> StartAccess() {
    boost::system::error_code ec;
    auto peer = LowestLayer(*stream_).remote_endpoint(ec);
    if (ec) co_return true;  // gone already: the handshake or the first read ends it
    connection_access_.emplace(*access_, peer);
    remote_address_ = connection_access_->client_text();
    if (!access_->proxy_protocol()) co_return true;
    Arm(Phase::request_head, limits_.request_head);
    ConnectionAccess::Start start =
        co_await connection_access_->ReadProxyHeader(LowestLayer(*stream_));
    if (start.go_on) {
      remote_address_ = connection_access_->client_text();
      co_return true;
    }
    if (!cut_ && !start.log.empty()) Log(start.log);
    Disarm();
    AbortStream(*stream_);
    co_return false;
  }

  // Over TLS the handshake comes first, within its limit of the accept.
  asio::awaitable<bool> Handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Arm(Phase::tls_handshake, limits_.tls_handshake);
      auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server);
      if (ec) {
        if (!cut_ && !IsBenignIoError(ec)) {
          CountUp(Metric::tls_handshake_failures);
          Log("TLS handshake error from " + remote_address_ + ": " + ec.message());
        }
        Disarm();
        AbortStream(*stream_);
        co_return false;
      }
    }
    co_return true;
  }

  // Reads one request: the head before the deadline in force, then the body
  // within its own limit of the head. A malformed request is answered 400.
  // False when the connection is to end.
  asio::awaitable<bool> ReadRequest(Parser& parser) {
    parser.header_limit(limits_.max_header_bytes);
    parser.body_limit(limits_.max_body_bytes);
    head_request_ = false;
    auto [ec, n] = co_await beast::http::async_read_header(*stream_, buffer_, parser);
    if (!ec) {
      head_request_ = parser.get().method() == beast::http::verb::head;
      if (!FramingIsSound(parser.get())) ec = beast::http::error::bad_transfer_encoding;
    }
    if (!ec && !parser.is_done()) {
      Arm(Phase::request_body, limits_.request_body);
      std::tie(ec, n) = co_await beast::http::async_read(*stream_, buffer_, parser);
    }
    if (!ec) co_return true;
    if (!cut_ && IsMalformed(ec)) (void)co_await Respond(BadRequest(kHttp11));
    co_return false;
  }

  // Parse errors are the client's fault; an end of stream in or before a
  // request is the client leaving.
  static bool IsMalformed(const boost::system::error_code& ec) {
    return ec.category() ==
               beast::http::make_error_code(beast::http::error::end_of_stream).category() &&
           ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
  }

  // Between requests: unless the next one is already here, its first byte
  // must come within the idle limit; its head then within the head limit.
  asio::awaitable<bool> AwaitNextRequest() {
    constexpr std::size_t kReadSize = 4096;
    if (buffer_.size() == 0) {
      Arm(Phase::keep_alive_idle, limits_.keep_alive_idle);
      auto [ec, n] = co_await stream_->async_read_some(buffer_.prepare(kReadSize));
      buffer_.commit(n);
      if (ec) co_return false;
    }
    Arm(Phase::request_head, limits_.request_head);
    co_return true;
  }

  // Sets the deadline `limit` from now. A wait already completed may still
  // be queued when the deadline moves or the session ends: its handler
  // finds the session through self_ (cleared by the destructor) and checks
  // the expiry again.
  void Arm(Phase phase, Limits::Duration limit) {
    phase_ = phase;
    deadline_.expires_after(limit);
    deadline_.async_wait([self = self_](boost::system::error_code ec) {
      if (!ec && *self) (*self)->OnDeadline();
    });
  }

  void Disarm() { deadline_.expires_at(asio::steady_timer::time_point::max()); }

  void OnDeadline() {
    if (!stream_ || deadline_.expiry() > asio::steady_timer::clock_type::now()) return;
    cut_ = true;
    ExpiredDeadlines& counts = ExpiredHttpDeadlines();
    switch (phase_) {
      case Phase::tls_handshake:
        counts.tls_handshake.fetch_add(1, std::memory_order_relaxed);
        break;
      case Phase::request_head:
        counts.request_head.fetch_add(1, std::memory_order_relaxed);
        break;
      case Phase::request_body:
        counts.request_body.fetch_add(1, std::memory_order_relaxed);
        break;
      case Phase::keep_alive_idle:
        counts.keep_alive_idle.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    AbortStream(*stream_);
  }

  std::unique_ptr<Stream> stream_;
  std::string remote_address_;
  const Limits& limits_;
  beast::flat_buffer buffer_;
  HttpRequest request_;
  asio::steady_timer deadline_;
  std::shared_ptr<HttpSession*> self_;
  Phase phase_ = Phase::request_head;
  bool head_request_ = false;  // the request being answered is HEAD
  bool close_after_ = false;   // a response said the connection closes
  bool cut_ = false;           // a deadline passed and the connection was cut
  const Access* access_;
  std::optional<ConnectionAccess> connection_access_;
};

}  // namespace switchboard
