#pragma once
// Which I/O errors are an ordinary end of a connection, and which accept
// errors end a listener. The listener and the HTTP session ask here instead of
// keeping lists of their own.

#include <boost/system/error_code.hpp>

namespace switchboard {

// True when the peer ended the stream in order: it closed TCP, with or
// without the TLS closing alert.
bool IsStreamEnd(const boost::system::error_code& ec);

// True when the error only says that the connection is over in a way that
// needs no log line: the peer closed or vanished, or the server itself
// closed the socket or cancelled the operation.
bool IsBenignIoError(const boost::system::error_code& ec);

// True when accept failed because the listening socket itself is unusable
// (closed, or not listening). Every other accept error passes (no descriptor
// or memory to spare, a connection that died in the backlog): the listener
// waits a little and accepts again.
bool IsFatalAcceptError(const boost::system::error_code& ec);

}  // namespace switchboard
