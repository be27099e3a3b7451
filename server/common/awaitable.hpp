#pragma once
// The I/O objects every coroutine uses, with a default completion token:
// `co_await x.async_op(...)` gives a tuple whose first element is the error
// code, so failures come back as values and nothing throws.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "common/counters.hpp"

namespace switchboard {

namespace asio = boost::asio;

using AwaitTuple = asio::as_tuple_t<asio::use_awaitable_t<>>;

using Timer = AwaitTuple::as_default_on_t<asio::steady_timer>;
using TcpSocket = AwaitTuple::as_default_on_t<asio::ip::tcp::socket>;
using TcpAcceptor = AwaitTuple::as_default_on_t<asio::ip::tcp::acceptor>;

// A connection's stream counts as open, on its listener's gauge, from the
// accept until it is destroyed.
class PlainStream : public TcpSocket {
 public:
  explicit PlainStream(TcpSocket&& socket, Metric open_gauge = Metric::open_plain_connections)
      : TcpSocket(std::move(socket)), open_(open_gauge) {}

 private:
  GaugeHold open_;
};

}  // namespace switchboard
