#pragma once
// The I/O objects every coroutine uses, with a default completion token:
// `co_await x.async_op(...)` gives a tuple whose first element is the error
// code, so failures come back as values and nothing throws.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace switchboard {

namespace asio = boost::asio;

using AwaitTuple = asio::as_tuple_t<asio::use_awaitable_t<>>;

using Timer = AwaitTuple::as_default_on_t<asio::steady_timer>;
using TcpSocket = AwaitTuple::as_default_on_t<asio::ip::tcp::socket>;
using TcpAcceptor = AwaitTuple::as_default_on_t<asio::ip::tcp::acceptor>;

using PlainStream = TcpSocket;
using TlsStream = asio::ssl::stream<TcpSocket>;

}  // namespace switchboard
