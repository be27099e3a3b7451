#include "endpoint/websocket/stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls_context.hpp"

namespace switchboard {
namespace {

using namespace std::chrono_literals;
namespace ssl = asio::ssl;
using ErrorCode = boost::system::error_code;

// One client frame: masked, as clients must send them (with a zero key,
// which leaves the payload as it is).
std::string ClientFrame(ws::Opcode opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  frame.append(4, '\0');
  return frame.append(payload);
}

// Takes what has arrived on `socket` without waiting; the number of bytes.
std::size_t Drain(TcpSocket& socket) {
  socket.non_blocking(true);
  std::size_t total = 0;
  char chunk[64 << 10];
  ErrorCode ec;
  while (!ec) total += socket.read_some(asio::buffer(chunk), ec);
  return total;
}

// A connected client socket and the server's end on loopback, with
// buffers large enough to hold a test's input before the server reads it.
class WebSocketStreamTest : public testing::Test {
 protected:
  void SetUp() override { Connect(); }

  // A fresh connection, for each case of a table.
  void Connect() {
    client_ = TcpSocket(io_);
    TcpAcceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    acceptor.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    client_.open(asio::ip::tcp::v4());
    client_.set_option(asio::socket_base::send_buffer_size(1 << 20));
    client_.connect(acceptor.local_endpoint());
    server_ = acceptor.accept();
  }

  std::unique_ptr<WebSocketStream<PlainStream>> Wrap() {
    return std::make_unique<WebSocketStream<PlainStream>>(
        std::make_unique<PlainStream>(std::move(server_)), "", limits_);
  }

  // Writes all of `bytes` now, without waiting for the server to read.
  void Send(const std::string& bytes) {
    client_.non_blocking(true);
    ErrorCode ec;
    std::size_t n = asio::write(client_, asio::buffer(bytes), ec);
    ASSERT_EQ(n, bytes.size()) << "the socket buffers do not hold the input: " << ec.message();
  }

  Limits limits_;
  asio::io_context io_;
  TcpSocket client_{io_};
  TcpSocket server_{io_};
};

// Reads messages as a session does until `count` have arrived or the
// session ends; `read` counts them as they come.
asio::awaitable<void> ReadMessages(WebSocketConnection& conn, std::size_t count, std::size_t& read,
                                   bool& done) {
  Timer input(co_await asio::this_coro::executor);
  while (read < count) {
    ReadResult result = co_await conn.ReadMessage();
    if (result.status == ReadResult::Status::ended) break;
    if (result.status == ReadResult::Status::message) {
      ++read;
      continue;
    }
    input.expires_at(Timer::time_point::max());
    conn.AwaitInput([&input] { input.cancel(); });
    co_await input.async_wait();
  }
  done = true;
}

// Work of another session: runs whenever the core gets to it, and notes how
// far the reader had got each time.
void Neighbour(asio::io_context& io, const std::size_t& read, const bool& done,
               std::vector<std::size_t>& seen) {
  asio::post(io, [&io, &read, &done, &seen] {
    if (done) return;
    seen.push_back(read);
    Neighbour(io, read, done, seen);
  });
}

// A client whose input is all there never makes its session wait: the
// reads let the core's other work run between a few messages, and within a
// long run of frames that are not messages.
TEST_F(WebSocketStreamTest, ReadsTakeTurnsWithTheCoresOtherWork) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t messages;
  };
  std::string small, pongs;
  for (int i = 0; i < 200; ++i)
    small += ClientFrame(ws::Opcode::text, "message " + std::to_string(i));
  for (int i = 0; i < 1000; ++i) pongs += ClientFrame(ws::Opcode::pong, std::string(125, 'p'));
  pongs += ClientFrame(ws::Opcode::text, "after the pongs");
  const Case cases[] = {{"200 small messages", small, 200}, {"130 KB of pongs", pongs, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    Send(c.input);
    auto conn = Wrap();
    std::size_t read = 0;
    bool done = false;
    std::vector<std::size_t> seen;
    asio::co_spawn(io_, ReadMessages(*conn, c.messages, read, done), asio::detached);
    Neighbour(io_, read, done, seen);
    io_.restart();
    io_.run_for(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(read, c.messages);
    ASSERT_FALSE(seen.empty()) << "the reader never let the other work run";
    // The gaps between the neighbour's turns, in messages read.
    std::size_t last = 0, widest = 0;
    for (std::size_t r : seen) widest = std::max(widest, r - std::exchange(last, r));
    widest = std::max(widest, read - last);
    EXPECT_LE(widest, 16u);
  }
}

// The close frame's limit and the write it guards end in one pass: the
// session goes on and frees the connection before the limit's handler runs.
TEST_F(WebSocketStreamTest, CloseFrameLimitThatExpiresAsTheFrameGoesOut) {
  limits_.close_reply = 20ms;
  // The client reads nothing for now: the server's socket fills up.
  server_.non_blocking(true);
  const std::string filler(64 << 10, 'f');
  ErrorCode ec;
  for (int i = 0; i < 4096 && !ec; ++i) server_.write_some(asio::buffer(filler), ec);
  ASSERT_EQ(ec, asio::error::would_block);
  auto conn = Wrap();
  bool sent = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await conn->SendClose(1000);
        conn.reset();
        sent = true;
      },
      asio::detached);
  asio::post(io_, [&] {
    // The frame waits for room. Make it, and let the limit pass, while the
    // core is busy here: both come to it in the same pass.
    while (Drain(client_) > 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
  });
  io_.run_for(5s);
  EXPECT_TRUE(sent);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Drain(client_), 4u) << "the close frame";
}

// The same over TLS: the closing alert's limit passes as the client's own
// alert arrives, and the stream is freed as soon as the close returns.
TEST(CloseStream, AlertLimitThatExpiresAsTheAlertArrives) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sb-close-stream-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=test -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto server_context = std::make_shared<ssl::context>(ssl::context::tls_server);
  ASSERT_FALSE(LoadCertificate(*server_context, cert, key));
  std::filesystem::remove_all(dir);

  asio::io_context io;
  TcpAcceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  TcpSocket client_socket(io);
  client_socket.connect(acceptor.local_endpoint());
  TcpSocket accepted = acceptor.accept();
  // As the listener does: each record goes out at once.
  accepted.set_option(asio::ip::tcp::no_delay(true));
  auto server = std::make_unique<TlsStream>(std::move(accepted), server_context);
  ssl::context client_context(ssl::context::tls_client);
  ssl::stream<TcpSocket> client(std::move(client_socket), client_context);

  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await server->async_handshake(ssl::stream_base::server);
        if (ec) co_return;
        co_await CloseStream(*server, 20ms);
        server.reset();
        closed = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await client.async_handshake(ssl::stream_base::client);
        if (ec) co_return;
        char byte;
        std::tie(ec, std::ignore) = co_await client.async_read_some(asio::buffer(&byte, 1));
        // The server's alert is here and the server waits for ours: send
        // it, and hold the core until the server's limit has passed.
        ErrorCode ignored;
        client.shutdown(ignored);
        std::this_thread::sleep_for(50ms);
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace switchboard
