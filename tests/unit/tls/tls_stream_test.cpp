#include "tls/tls_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/io_errors.hpp"
#include "tls/tls_context.hpp"

namespace switchboard {
namespace {

namespace fs = std::filesystem;
namespace ssl = asio::ssl;
using ErrorCode = boost::system::error_code;
using ClientStream = ssl::stream<TcpSocket>;

// A server TlsStream and a connected TCP client on loopback; the client
// speaks TLS through asio's own stream. Socket buffers are small, so that
// large writes find the kernel full and have to wait.
class TlsStreamTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("sb-tls-stream-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=test -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    ASSERT_FALSE(LoadCertificate(*server_context_, (dir_ / "cert.pem").string(),
                                 (dir_ / "key.pem").string()));
    Connect();
  }

  // A fresh connection, for each case of a table.
  void Connect() {
    client_.reset();
    client_socket_ = TcpSocket(io_);
    TcpAcceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_socket_.connect(acceptor.local_endpoint());
    TcpSocket accepted = acceptor.accept();
    accepted.set_option(asio::socket_base::send_buffer_size(32 << 10));
    client_socket_.set_option(asio::socket_base::receive_buffer_size(32 << 10));
    accepted.set_option(asio::ip::tcp::no_delay(true));
    client_socket_.set_option(asio::ip::tcp::no_delay(true));
    server_ = std::make_unique<TlsStream>(std::move(accepted), server_context_);
  }

  // The TLS client over the connected socket.
  ClientStream& Client() {
    if (!client_)
      client_ = std::make_unique<ClientStream>(std::move(client_socket_), client_context_);
    return *client_;
  }

  // Runs both sides to their ends, within a bound.
  void Run(asio::awaitable<void> server_side, asio::awaitable<void> client_side) {
    io_.restart();
    asio::co_spawn(io_, std::move(server_side), asio::detached);
    asio::co_spawn(io_, std::move(client_side), asio::detached);
    io_.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(io_.stopped()) << "an operation never completed";
  }

  // Reads with read_some, waiting only when it would block, as the
  // WebSocket session does; the first error ends it.
  static asio::awaitable<ErrorCode> ReadUntilError(TlsStream& stream, std::string& into) {
    for (;;) {
      char chunk[1024];
      ErrorCode ec;
      std::size_t n = stream.read_some(asio::buffer(chunk), ec);
      into.append(chunk, n);
      if (!ec) continue;
      if (ec != asio::error::would_block) co_return ec;
      auto [wait_ec] = co_await stream.async_wait(asio::socket_base::wait_read);
      if (wait_ec) co_return wait_ec;
    }
  }

  static std::string Pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 251);
    return s;
  }

  static inline fs::path dir_;
  asio::io_context io_;
  std::shared_ptr<ssl::context> server_context_ =
      std::make_shared<ssl::context>(ssl::context::tls_server);
  TcpSocket client_socket_{io_};
  ssl::context client_context_{ssl::context::tls_client};
  std::unique_ptr<ClientStream> client_;
  std::unique_ptr<TlsStream> server_;
};

TEST_F(TlsStreamTest, CarriesLargeAndGatheredWritesBothWays) {
  const std::string upstream = Pattern(1 << 20, 'a');
  const std::vector<std::string> parts = {"head", Pattern(300 << 10, 'b'), "", "tail"};
  std::string received_by_server, received_by_client;
  ErrorCode server_ec, client_ec;

  auto server_side = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await server_->async_handshake(ssl::stream_base::server);
    if (ec) co_return void(server_ec = ec);
    received_by_server.resize(upstream.size());
    std::size_t n = 0;
    std::tie(ec, n) = co_await asio::async_read(*server_, asio::buffer(received_by_server));
    if (ec) co_return void(server_ec = ec);
    std::vector<asio::const_buffer> gathered;
    for (const std::string& part : parts) gathered.push_back(asio::buffer(part));
    std::tie(ec, n) = co_await asio::async_write(*server_, gathered);
    if (ec) co_return void(server_ec = ec);
    server_ec = co_await ReadUntilError(*server_, received_by_server);
    if (server_ec == asio::error::eof) (void)co_await server_->async_shutdown();
  };
  auto client_side = [&]() -> asio::awaitable<void> {
    ClientStream& client = Client();
    auto [ec] = co_await client.async_handshake(ssl::stream_base::client);
    if (ec) co_return void(client_ec = ec);
    std::size_t n = 0;
    std::tie(ec, n) = co_await asio::async_write(client, asio::buffer(upstream));
    if (ec) co_return void(client_ec = ec);
    std::size_t expected = 0;
    for (const std::string& part : parts) expected += part.size();
    received_by_client.resize(expected);
    std::tie(ec, n) = co_await asio::async_read(client, asio::buffer(received_by_client));
    if (ec) co_return void(client_ec = ec);
    std::tie(client_ec) = co_await client.async_shutdown();
  };
  Run(server_side(), client_side());

  EXPECT_EQ(received_by_server, upstream);  // nothing read after it: the alert ended the stream
  std::string joined;
  for (const std::string& part : parts) joined += part;
  EXPECT_EQ(received_by_client, joined);
  EXPECT_EQ(server_ec, asio::error::eof) << server_ec.message();
  EXPECT_FALSE(client_ec) << client_ec.message();
}

// A client that starts a new handshake (where the context allows it) leaves
// the library unable to encrypt until it has read the client's next flight:
// a write made then waits for it, and what it reports written reaches the
// client.
TEST_F(TlsStreamTest, WriteWhileTheClientRenegotiatesIsDelivered) {
  SSL_CTX_set_options(server_context_->native_handle(), SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  SSL_CTX_set_max_proto_version(client_context_.native_handle(), TLS1_2_VERSION);
  Connect();  // a stream takes its context's options when it is made
  const std::string message = "written while the client renegotiates";
  const std::string reply = "after the new handshake";
  std::string received_by_server, received_by_client;
  std::size_t reported = 0;
  ErrorCode server_ec, write_ec, client_ec;

  auto server_side = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await server_->async_handshake(ssl::stream_base::server);
    if (ec) co_return void(server_ec = ec);
    // The client's new hello: reading it answers with the server's flight
    // and leaves the library waiting for the client's.
    std::tie(ec) = co_await server_->async_wait(asio::socket_base::wait_read);
    char byte;
    (void)server_->read_some(asio::buffer(&byte, 1), ec);
    if (ec != asio::error::would_block) co_return void(server_ec = ec);
    // The client has not run since: its flight cannot be here yet.
    std::tie(write_ec, reported) = co_await asio::async_write(*server_, asio::buffer(message));
    server_ec = co_await ReadUntilError(*server_, received_by_server);
    if (server_ec == asio::error::eof) (void)co_await server_->async_shutdown();
  };
  auto client_side = [&]() -> asio::awaitable<void> {
    ClientStream& client = Client();
    auto [ec] = co_await client.async_handshake(ssl::stream_base::client);
    if (ec) co_return void(client_ec = ec);
    SSL_renegotiate(client.native_handle());
    std::size_t n = 0;
    // Sent once the new handshake is done.
    std::tie(ec, n) = co_await asio::async_write(client, asio::buffer(reply));
    if (ec) co_return void(client_ec = ec);
    received_by_client.resize(message.size());
    std::tie(ec, n) = co_await asio::async_read(client, asio::buffer(received_by_client));
    if (ec) co_return void(client_ec = ec);
    std::tie(client_ec) = co_await client.async_shutdown();
  };
  Run(server_side(), client_side());

  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_EQ(reported, message.size());
  EXPECT_EQ(received_by_client, message);
  EXPECT_EQ(received_by_server, reply);
  EXPECT_EQ(server_ec, asio::error::eof) << server_ec.message();
  EXPECT_FALSE(client_ec) << client_ec.message();
}

// How the client leaves decides the error of the server's next read: the
// closing alert and a bare close are a stream's ordinary end, a reset is
// the reset.
TEST_F(TlsStreamTest, ReadEndsAsTheClientLeft) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(ClientStream&)> leave;
    ErrorCode expected;
  };
  auto reset = [](ClientStream& c) -> asio::awaitable<void> {
    c.next_layer().set_option(asio::socket_base::linger(true, 0));
    c.next_layer().close();
    co_return;
  };
  const Case cases[] = {
      {"closing alert",
       [](ClientStream& c) -> asio::awaitable<void> { co_await c.async_shutdown(); },
       asio::error::eof},
      {"close without the alert",
       [](ClientStream& c) -> asio::awaitable<void> {
         c.next_layer().shutdown(asio::socket_base::shutdown_send);
         co_return;
       },
       ssl::error::stream_truncated},
      {"reset", reset, asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ErrorCode read_ec, shutdown_ec;
    std::string received;
    auto server_side = [&]() -> asio::awaitable<void> {
      auto [ec] = co_await server_->async_handshake(ssl::stream_base::server);
      if (ec) co_return void(read_ec = ec);
      read_ec = co_await ReadUntilError(*server_, received);
      if (read_ec == asio::error::eof) std::tie(shutdown_ec) = co_await server_->async_shutdown();
    };
    auto client_side = [&]() -> asio::awaitable<void> {
      ClientStream& client = Client();
      (void)co_await client.async_handshake(ssl::stream_base::client);
      (void)co_await asio::async_write(client, asio::buffer(std::string("last words")));
      co_await c.leave(client);
    };
    Run(server_side(), client_side());
    EXPECT_EQ(received, "last words");
    EXPECT_EQ(read_ec, c.expected) << read_ec.message();
    EXPECT_FALSE(shutdown_ec) << shutdown_ec.message();
  }
}

// A client that speaks something else gets a library error, which is logged;
// one that leaves half-way is a truncation, which is not.
TEST_F(TlsStreamTest, FailedHandshakes) {
  struct Case {
    const char* name;
    std::string sent;
    bool benign;
  };
  const Case cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"half a hello, then a close", std::string("\x16\x03\x01\x02\x00\x01", 6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ErrorCode handshake_ec;
    auto server_side = [&]() -> asio::awaitable<void> {
      std::tie(handshake_ec) = co_await server_->async_handshake(ssl::stream_base::server);
    };
    auto client_side = [&]() -> asio::awaitable<void> {
      (void)co_await asio::async_write(client_socket_, asio::buffer(c.sent));
      client_socket_.shutdown(asio::socket_base::shutdown_send);
      co_return;
    };
    Run(server_side(), client_side());
    ASSERT_TRUE(handshake_ec);
    EXPECT_EQ(IsBenignIoError(handshake_ec), c.benign) << handshake_ec.message();
    if (!c.benign) {
      EXPECT_EQ(handshake_ec.category(), asio::error::get_ssl_category());
    }
  }
}

}  // namespace
}  // namespace switchboard
