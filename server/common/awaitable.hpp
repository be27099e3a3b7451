#pragma once
// The I/O objects every coroutine uses, with a default completion token:
// `co_await x.async_op(...)` gives a tuple whose first element is the error
// code, so failures come back as values and nothing throws.

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <utility>

#include "common/counters.hpp"

namespace switchboard {

namespace asio = boost::asio;

using AwaitTuple = asio::as_tuple_t<asio::use_awaitable_t<>>;

using Timer = AwaitTuple::as_default_on_t<asio::steady_timer>;
using TcpSocket = AwaitTuple::as_default_on_t<asio::ip::tcp::socket>;
using TcpAcceptor = AwaitTuple::as_default_on_t<asio::ip::tcp::acceptor>;

// Hands `socket`'s connection to the io_context behind `executor`: the
// descriptor leaves its reactor and joins that one, so that from now on the
// connection's waits complete there. Nothing may be pending on `socket`,
// which is left closed; the kernel's options stay as they were, but the
// socket object's own non-blocking mode starts again unset. On failure the
// connection is closed and `ec` says why.
inline TcpSocket MoveSocket(TcpSocket& socket, const asio::any_io_executor& executor,
                            boost::system::error_code& ec) {
  TcpSocket moved(executor);
  const asio::ip::tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return moved;
  TcpSocket::native_handle_type descriptor = socket.release(ec);
  if (ec) return moved;
  moved.assign(protocol, descriptor, ec);
  if (ec) ::close(descriptor);
  return moved;
}

// A connection's stream counts as open, on its listener's gauge, from the
// accept until it is destroyed.
class PlainStream : public TcpSocket {
 public:
  explicit PlainStream(TcpSocket&& socket, Metric open_gauge = Metric::open_plain_connections)
      : TcpSocket(std::move(socket)), open_(open_gauge) {}

  // Serves the connection from `executor`'s io_context from now on (see
  // MoveSocket); it still counts as one open connection.
  void MoveTo(const asio::any_io_executor& executor, boost::system::error_code& ec) {
    if (get_executor() == executor) return;
    TcpSocket::operator=(MoveSocket(*this, executor, ec));
  }

 private:
  GaugeHold open_;
};

}  // namespace switchboard
