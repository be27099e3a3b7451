/*
 * Runs a real listener on a loopback port and checks it from the client's side over blocking
 * sockets. PlainListener opens the acceptor, hands it to ServePlain and runs the io_context on its
 * own thread, while the test thread talks to it through Exchange. The end of the accept loop comes
 * back through a promise, so a test can wait for it. The last test drives BindAcceptor and
 * StartListening directly, with no serving thread.
 */
#include "http/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/expired_deadlines.hpp"
#include "common/log.hpp"

namespace switchboard {
namespace {

using tcp = asio::ip::tcp;

// A plain listener on a loopback port, its io_context run by one thread.
class PlainListener {
 public:
  PlainListener(const Router& router, const Limits& limits) : acceptor_(io_) {
    EXPECT_FALSE(OpenAcceptor(acceptor_, "127.0.0.1:0", "0"));
    // Port 0 lets the system choose a free port, so the real number has to be read back.
    port_ = acceptor_.local_endpoint().port();
    // The promise can be set only once, so a second stop report would throw. A stop without an
    // error gives an empty string.
    ServePlain(acceptor_, router, limits,
               [this](Error e) { stopped_.set_value(e ? e.text() : std::string()); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PlainListener() {
    // The thread must be joined before the members go: destroying a joinable std::thread ends the
    // program, and the loop still uses io_ and acceptor_.
    io_.stop();
    thread_.join();
  }

  // Sends the bytes and gives everything the server sends until it closes.
  std::string Exchange(const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // Even a normal close ends this read with an error (end of file), so ec is not checked. A
    // server that keeps the connection open blocks the call.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  void CloseAcceptor() {
    // Closes on the io_context's thread, as an acceptor must not be used from two threads at once.
    asio::post(io_, [this] { acceptor_.close(); });
  }
  std::future<std::string> stopped() { return stopped_.get_future(); }

 private:
  asio::io_context io_;
  TcpAcceptor acceptor_;
  unsigned short port_ = 0;
  std::promise<std::string> stopped_;
  std::thread thread_;
};

TEST(ListenerTest, AnExceptionEscapingAConnectionIsLoggedAndTheListenerGoesOn) {
  Router router;
  router.Route("/throws", [](HttpExchange&) -> asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception comes out when the handler is awaited.
    throw std::runtime_error("boom");
    co_return;
  });
  Limits limits;
  testing::internal::CaptureStderr();
  {
    PlainListener listener(router, limits);
    EXPECT_EQ(listener.Exchange("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    std::string answer =
        listener.Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 22), "HTTP/1.1 404 Not Found");
  }
  // The inner scope has joined the server thread by now, so it can log nothing more between the
  // flush and the end of the capture.
  FlushOutput();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("connection failed: boom\n"),
            std::string::npos);
}

TEST(ListenerTest, AClosedAcceptorEndsTheLoopWithOneFailure) {
  Router router;
  Limits limits;
  PlainListener listener(router, limits);
  std::future<std::string> stopped = listener.stopped();
  listener.CloseAcceptor();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(stopped.get().rfind("accept: ", 0), 0u);
}

TEST(ListenerTest, ExpiredDeadlinesAreCountedByKind) {
  Router router;
  Limits limits;
  limits.request_head = std::chrono::milliseconds(50);
  limits.request_body = std::chrono::milliseconds(50);
  ExpiredDeadlines& counts = ExpiredHttpDeadlines();
  // The counters are shared beyond this listener, so the test compares differences, not totals.
  std::uint64_t head = counts.request_head, body = counts.request_body;
  PlainListener listener(router, limits);
  // No blank line ends the head, so the 50 ms head limit expires.
  EXPECT_EQ(listener.Exchange("GET / HTTP/1.1\r\nHost: x\r\n"), "");
  // The head is complete but only 2 of the 5 body bytes arrive, so this time the body limit
  // expires.
  EXPECT_EQ(listener.Exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"), "");
  EXPECT_EQ(counts.request_head - head, 1u);
  EXPECT_EQ(counts.request_body - body, 1u);
}

// Start-up takes its addresses before it is ready to serve: a port in use
// fails at once, while connections are refused until the listener listens.
TEST(ListenerTest, ABoundAcceptorHoldsItsPortAndRefusesConnectionsUntilItListens) {
  asio::io_context io;
  TcpAcceptor bound(io);
  ASSERT_FALSE(BindAcceptor(bound, "127.0.0.1:0", "0"));
  const unsigned short port = bound.local_endpoint().port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto connects = [&io, port] {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  };
  EXPECT_FALSE(connects());
  ASSERT_FALSE(StartListening(bound, address, "0"));
  // Nothing accepts here: the system completes the handshake for a listening socket by itself, so
  // the blocking connect succeeds.
  EXPECT_TRUE(connects());
  TcpAcceptor second(io);
  Error taken = BindAcceptor(second, address, "0");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.text().rfind("listen tcp " + address + ": ", 0), 0u) << taken.text();
}

}  // namespace
}  // namespace switchboard
