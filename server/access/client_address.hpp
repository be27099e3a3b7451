#pragma once
// Client addresses: the proxies the operator trusts (a list of CIDRs) and
// the client an X-Forwarded-For list names when such a proxy sent it.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace switchboard {

using IpAddress = boost::asio::ip::address;

// An IPv4 address mapped into IPv6 (a dual-stack socket's view of an IPv4
// peer) as the IPv4 address it is; every other address as it is.
IpAddress Unmapped(const IpAddress& address);

// "1.2.3.4:5" or "[::1]:5", the form the log uses; without a port when it is 0.
std::string AddressText(const IpAddress& address, std::uint16_t port);

// One address, as an X-Forwarded-For entry or a list item may write it:
// "1.2.3.4", "1.2.3.4:80", "::1", "[::1]" or "[::1]:80" (the port is dropped).
std::optional<IpAddress> ParseAddress(std::string_view text);

class TrustedProxies {
 public:
  // "10.0.0.0/8,192.168.1.7,::1/128": CIDRs or single addresses, comma-separated.
  static std::variant<TrustedProxies, Error> Parse(std::string_view list);

  bool empty() const { return networks_.empty(); }
  bool Trusts(const IpAddress& address) const;

  // The client behind `peer`: `peer` itself unless it is trusted; then the
  // right-most address of the X-Forwarded-For list (`lines`, every such
  // header line in order, forming one list) that is not itself trusted. An
  // entry that is not an address ends the walk: the last address believed
  // is the client. A list of trusted addresses only gives its left-most.
  IpAddress ClientOf(const IpAddress& peer, const std::vector<std::string_view>& lines) const;

 private:
  struct Network {
    IpAddress base;
    unsigned prefix;
  };
  std::vector<Network> networks_;
};

}  // namespace switchboard
