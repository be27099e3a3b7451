#include "signalling/cluster/hiredis_asio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "common/awaitable.hpp"

namespace switchboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on a loopback port that takes one connection, reads whatever
// comes and answers only what the test writes, when it writes it (Serve).
struct Fake {
  explicit Fake(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), peer(io) {}
  RedisUrl Url() const {
    RedisUrl url;
    url.host = "127.0.0.1";
    url.port = acceptor.local_endpoint().port();
    return url;
  }
  void Send(std::string_view resp) { asio::write(peer, asio::buffer(resp)); }

  TcpAcceptor acceptor;
  TcpSocket peer;
};

asio::awaitable<void> Serve(Fake& fake) {
  auto [ec, socket] = co_await fake.acceptor.async_accept();
  if (ec) co_return;
  fake.peer = std::move(socket);
  char buf[4096];
  for (;;) {
    auto [read_ec, n] = co_await fake.peer.async_read_some(asio::buffer(buf));
    if (read_ec) co_return;
  }
}

// The head's lengths must be the channel's and the message's exactly, whatever their digits.
TEST(FramePublish, FramesTheMessageWrittenInPlace) {
  for (std::size_t length : {0, 9, 10, 12345}) {
    std::string out;
    StartPublish(out, "sb:relay:n");
    out.append(length, 'x');
    const std::string_view command = FramePublish(out, "sb:relay:n");
    EXPECT_EQ(command, "*3\r\n$7\r\nPUBLISH\r\n$10\r\nsb:relay:n\r\n$" + std::to_string(length) +
                           "\r\n" + std::string(length, 'x') + "\r\n");
  }
}

template <typename T>
struct Outcome {
  std::optional<T> value;
  Clock::duration after{};
};

// Starts `task` on `io` and records what it gave and when.
template <typename T>
void Record(asio::io_context& io, asio::awaitable<T> task, Outcome<T>& out) {
  const auto start = Clock::now();
  asio::co_spawn(io, std::move(task), [&out, start](std::exception_ptr, T value) {
    out.value = std::move(value);
    out.after = Clock::now() - start;
  });
}

std::unique_ptr<RedisConnection> Opened(asio::io_context& io, Fake& fake,
                                        std::chrono::milliseconds limit) {
  asio::co_spawn(io, Serve(fake), asio::detached);
  Outcome<std::pair<Error, std::unique_ptr<RedisConnection>>> opened;
  const RedisUrl url = fake.Url();  // Open keeps a reference
  Record(io, RedisConnection::Open(io.get_executor(), url, limit, nullptr), opened);
  while (!opened.value) io.run_one();
  EXPECT_FALSE(opened.value->first) << opened.value->first.text();
  return std::move(opened.value->second);
}

void RunFor(asio::io_context& io, Clock::duration d) {
  io.restart();
  io.run_for(d);
}

// A reply that comes after its command's deadline is dropped: the command
// has had its timeout, and the next command gets its own reply, not that one.
TEST(RedisConnection, ALateReplyGoesToItsOwnCommandNotTheNext) {
  asio::io_context io;
  Fake fake(io);
  auto conn = Opened(io, fake, 200ms);
  ASSERT_TRUE(conn);
  Outcome<RedisReply> first, second;
  Record(io, conn->Command({"GET", "a"}), first);
  RunFor(io, 120ms);
  Record(io, conn->Command({"GET", "b"}), second);
  RunFor(io, 130ms);  // past the first deadline, before the second
  fake.Send("$1\r\na\r\n$1\r\nb\r\n");
  RunFor(io, 150ms);
  ASSERT_TRUE(first.value && second.value);
  EXPECT_TRUE(first.value->failed());
  EXPECT_EQ(first.value->describe(), "no answer within 200 ms");
  EXPECT_GE(first.after, 200ms);
  EXPECT_LT(first.after, 250ms);
  EXPECT_FALSE(second.value->failed()) << second.value->describe();
  EXPECT_EQ(second.value->str, "b");
}

// A connection destroyed while members wait on it: every wait ends at once,
// and nothing of the connection is touched afterwards (the sanitizer build
// reports it if it is).
TEST(RedisConnection, DestroyedWhileWaitingEndsEveryWaitAtOnce) {
  asio::io_context io;
  Fake fake(io);
  auto conn = Opened(io, fake, 1000ms);
  ASSERT_TRUE(conn);
  Outcome<RedisReply> command;
  Record(io, conn->Command({"GET", "a"}), command);
  RunFor(io, 20ms);
  Outcome<Error> subscribed;
  Record(io, conn->Subscribe({"x", "y"}, [](std::string_view, std::string_view) {}), subscribed);
  RunFor(io, 30ms);
  conn.reset();
  RunFor(io, 50ms);
  ASSERT_TRUE(command.value);
  EXPECT_EQ(command.value->describe(), "connection lost");
  ASSERT_TRUE(subscribed.value);
  EXPECT_TRUE(*subscribed.value);
  EXPECT_LT(subscribed.after, 200ms);
  RunFor(io, 1500ms);  // past every deadline the connection had
}

}  // namespace
}  // namespace switchboard
