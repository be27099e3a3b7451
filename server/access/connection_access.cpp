/*
 * Settles who a connection's client is and keeps its counted slot in step with that. The
 * constructor starts from the socket's peer, ReadProxyHeader may replace it with the source a
 * PROXY header names, and ForRequest looks behind it again for each request. HoldSlot counts the
 * connection for the client ForRequest last found, so it belongs after that call; TakeSlot then
 * hands the slot on.
 */
#include "access/connection_access.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <vector>

#include "access/proxy_protocol.hpp"

namespace switchboard {
namespace {

namespace http = boost::beast::http;

// What one look at the socket takes in: more than a version 1 header, and
// a version 2 header's TLVs in a few steps.
constexpr std::size_t kPeekBytes = 512;

}  // namespace

ConnectionAccess::ConnectionAccess(const Access& access, const asio::ip::tcp::endpoint& peer)
    : access_(access), peer_(Unmapped(peer.address())) {
  SetConnectionClient(peer_, peer.port());
}

void ConnectionAccess::SetConnectionClient(const IpAddress& address, std::uint16_t port) {
  client_ = address;
  client_port_ = port;
  request_client_ = address;
  request_text_ = AddressText(address, port);
  // A trusted peer's connection counts once it is known whom it is for.
  slot_.Release();
  if (access_.count() && !access_.trusted().Trusts(address)) slot_ = access_.count()->Take(address);
}

asio::awaitable<ConnectionAccess::Start> ConnectionAccess::ReadProxyHeader(TcpSocket& socket) {
  std::array<char, kPeekBytes> bytes;
  boost::system::error_code ec;
  if (!access_.trusted().Trusts(peer_)) {
    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read);
    if (waited) co_return Start{false, {}};
    // A peek leaves the bytes on the socket for the TLS handshake or the first request.
    std::size_t n = socket.receive(asio::buffer(bytes), asio::socket_base::message_peek, ec);
    if (!ec && StartsWithProxySignature(std::string_view(bytes.data(), n))) {
      co_return Start{false, "PROXY header from " + request_text_ +
                                 ", which is not a trusted proxy: connection cut"};
    }
    co_return Start{};
  }
  ProxyHeaderReader reader;
  while (reader.state() == ProxyHeaderReader::State::need_more) {
    auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read);
    if (waited) co_return Start{false, {}};
    std::size_t n = socket.receive(asio::buffer(bytes), asio::socket_base::message_peek, ec);
    // The wait can wake with nothing to read; that is no failure, so wait again.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || n == 0) co_return Start{false, {}};  // gone before its header was whole
    // Exactly the header's bytes are taken off the socket: what follows is
    // the TLS handshake's or the first request's.
    std::size_t taken = reader.Feed(std::string_view(bytes.data(), n));
    // One receive may return less than asked for.
    while (taken > 0) {
      std::size_t got = socket.receive(asio::buffer(bytes.data(), taken), 0, ec);
      if (ec) co_return Start{false, {}};
      taken -= got;
    }
  }
  if (reader.state() == ProxyHeaderReader::State::failed) {
    co_return Start{
        false, "PROXY header from " + request_text_ + ": " + reader.error() + ": connection cut"};
  }
  // A header that names no source leaves the peer as the client.
  if (reader.source()) SetConnectionClient(*reader.source(), reader.source_port());
  co_return Start{};
}

const std::string& ConnectionAccess::ForRequest(const RequestHead& request) {
  IpAddress client = client_;
  // This asks about client_, not peer_: after a PROXY header, the source it named must itself be
  // trusted for X-Forwarded-For to count.
  if (access_.trusted().Trusts(client_)) {
    std::vector<std::string_view> lines;
    auto [first, last] = request.equal_range("X-Forwarded-For");
    for (auto line = first; line != last; ++line) lines.push_back(line->value());
    client = access_.trusted().ClientOf(client_, lines);
  }
  if (client != request_client_) {
    request_client_ = client;
    // Only the connection's own client has a known port; an address taken from X-Forwarded-For is
    // written without one.
    request_text_ = client == client_ ? AddressText(client_, client_port_) : AddressText(client, 0);
  }
  return request_text_;
}

std::shared_ptr<void> ConnectionAccess::TakeSlot() {
  if (!slot_.held()) return nullptr;
  // The shared_ptr<void> still destroys a Slot, so the last holder to let go gives the count back.
  // slot_ is empty after the move.
  return std::make_shared<ConnectionCount::Slot>(std::move(slot_));
}

bool ConnectionAccess::HoldSlot() {
  ConnectionCount* count = access_.count();
  // Without a count there is no limit. Counts compares keys, so a change of address within one
  // IPv6 /64 keeps the slot.
  if (!count || slot_.Counts(request_client_)) return true;
  slot_.Release();
  slot_ = count->Take(request_client_);
  return slot_.held();
}

}  // namespace switchboard
