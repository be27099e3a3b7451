#include "common/io_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace switchboard {

namespace asio = boost::asio;

bool IsStreamEnd(const boost::system::error_code& ec) {
  // The peer closed its side: the usual end of every connection.
  if (ec == asio::error::eof) return true;
  // The peer closed TCP without the TLS closing alert. Many clients do; it
  // would matter only if the end of the stream marked the end of the data,
  // and here every message carries its own length (HTTP heads and bodies,
  // WebSocket frames), so nothing can have been cut off unnoticed.
  return ec == asio::ssl::error::stream_truncated;
}

bool IsBenignIoError(const boost::system::error_code& ec) {
  if (IsStreamEnd(ec)) return true;
  // The peer closed between two requests, before sending a byte of the next.
  if (ec == boost::beast::http::error::end_of_stream) return true;
  // The peer went away abruptly (a reset, or a write to a socket it closed):
  // browsers and proxies do this all the time, and nothing is owed to it.
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return true;
  // The server cancelled the operation or closed the socket itself (a
  // deadline passed, the connection was cut): the cause is known already.
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

bool IsFatalAcceptError(const boost::system::error_code& ec) {
  // The acceptor was closed (by this process) or is not a listening socket:
  // no later accept can succeed. Out of descriptors, out of memory, and the
  // errors of connections that died in the backlog all pass.
  return ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

}  // namespace switchboard
