#include "endpoint/peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "endpoint/websocket/stream.hpp"

namespace switchboard {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> AwaitWritten(Peer& peer, bool& done) {
  co_await peer.AwaitAnswersWritten(10s);
  done = true;
}

// A peer on the server's end of a loopback connection, and the client's end.
class PeerTest : public testing::Test {
 protected:
  PeerTest() {
    TcpAcceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    auto conn = std::make_shared<WebSocketStream<PlainStream>>(
        std::make_unique<PlainStream>(acceptor.accept()), "", limits_);
    peer_ = std::make_shared<Peer>(std::move(conn), limits_, budget_);
    client_.non_blocking(true);
  }

  // Runs the core until nothing is ready.
  void Settle() {
    do io_.restart();
    while (io_.poll() > 0);
  }

  // Runs the core until `until` holds or a second has passed, taking what
  // reaches the client meanwhile.
  template <class Until>
  void RunUntil(Until until) {
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    while (!until() && std::chrono::steady_clock::now() < give_up) {
      Settle();
      char chunk[4096];
      boost::system::error_code ec;
      std::size_t n = client_.read_some(asio::buffer(chunk), ec);
      if (!ec) received_.append(chunk, n);
    }
  }
  bool Received(std::string_view text) const { return received_.find(text) != std::string::npos; }

  Limits limits_;
  asio::io_context io_;
  ByteBudget budget_{io_.get_executor(), limits_.max_in_flight_bytes};
  TcpSocket client_{io_};
  std::shared_ptr<Peer> peer_;
  std::string received_;
};

// The writer lives only while there is something to write. Started from the
// connection's own core, where the caller may hold a lock of its own (the
// lobby's, routing a relay), it writes after the call has returned, never
// inside it; once stopped it is started again by the next message, or by the
// close, whose drain then ends at once.
TEST_F(PeerTest, WriterStartsAfterTheCallAndAgainOnceStopped) {
  std::size_t sent_inside_the_call = 1;
  asio::post(io_, [&] {
    peer_->SendDetached(Envelope{"X", 0, json::Value("first")});
    peer_->SendDetached(Envelope{"X", 0, json::Value("second")});
    sent_inside_the_call = client_.available();
  });
  RunUntil([&] { return Received("second"); });
  EXPECT_EQ(sent_inside_the_call, 0u);
  Settle();  // the writer finds the queue empty and stops
  asio::post(io_, [&] { peer_->SendDetached(Envelope{"X", 0, json::Value("third")}); });
  RunUntil([&] { return Received("third"); });
  ASSERT_TRUE(Received("third")) << received_;
  EXPECT_LT(received_.find("first"), received_.find("second"));
  EXPECT_LT(received_.find("second"), received_.find("third"));
  Settle();
  peer_->CloseAnswers();
  bool written = false;
  asio::co_spawn(io_, AwaitWritten(*peer_, written), asio::detached);
  RunUntil([&] { return written; });
  EXPECT_TRUE(written) << "the closed queue's drain waited for its limit";
}

}  // namespace
}  // namespace switchboard
