#pragma once
// One connection's side of the access checks: who its client is (the peer,
// or who a trusted proxy says it is, in a PROXY header or each request's
// X-Forwarded-For) and the slot it holds in the per-address count.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "access/access.hpp"
#include "access/connection_count.hpp"
#include "common/awaitable.hpp"

namespace switchboard {

class ConnectionAccess {
 public:
  ConnectionAccess(const Access& access, const boost::asio::ip::tcp::endpoint& peer);

  struct Start {
    bool go_on = true;  // false: the connection is to be cut
    std::string log;    // the line saying why, when there is one
  };
  // With -proxy-protocol, before anything else is read: a trusted peer's
  // PROXY header is read and taken off the socket, and nothing after it; an
  // untrusted peer whose first bytes are one is cut. The caller bounds the time.
  boost::asio::awaitable<Start> ReadProxyHeader(TcpSocket& socket);

  // The client of a request just read (X-Forwarded-For from a trusted
  // connection), as the log writes it.
  const std::string& ForRequest(const RequestHead& request);
  // The client of the connection, or of its current request, and its text.
  const IpAddress& client() const { return request_client_; }
  const std::string& client_text() const { return request_text_; }

  // True when the connection holds a slot for its current client, taking
  // one (and giving back one for another client) when it does not yet.
  bool HoldSlot();

  // The connection's slot, for the WebSocket session to hold until it
  // closes; null when it holds none.
  std::shared_ptr<void> TakeSlot();

 private:
  void SetConnectionClient(const IpAddress& address, std::uint16_t port);

  const Access& access_;
  IpAddress peer_;
  IpAddress client_;  // of the connection: the peer, or from its PROXY header
  std::uint16_t client_port_ = 0;
  IpAddress request_client_;  // of the current request
  std::string request_text_;
  ConnectionCount::Slot slot_;
};

}  // namespace switchboard
