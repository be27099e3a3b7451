/*
 * Reads IP addresses from text, writes them for the log, and works out which client stands behind
 * a chain of proxies. Addresses lose their IPv4-in-IPv6 mapping before they are compared, so an
 * IPv4 peer on a dual-stack socket still matches an IPv4 network. Parse builds the list of
 * networks, Trusts tests one address against it, and ClientOf asks Trusts at each hop as it walks
 * back from the peer. Bad text comes back as an empty optional or an Error.
 */
#include "access/client_address.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <charconv>

namespace switchboard {
namespace {

namespace ip = boost::asio::ip;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<IpAddress> ParseBare(std::string_view text) {
  boost::system::error_code ec;
  IpAddress address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmapped(address);
}

bool IsPort(std::string_view text) {
  unsigned port = 0;
  // from_chars takes no sign or blank here, and it must stop at the end of the text, so "+80", "
  // 80" and "80x" fail; 65535 passes and 65536 does not.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && port <= 65535;
}

// True when the first `prefix` bits of the two addresses, of one family, agree.
bool SamePrefix(const IpAddress& a, const IpAddress& b, unsigned prefix) {
  if (a.is_v4() != b.is_v4()) return false;
  auto compare = [prefix](const auto& x, const auto& y) {
    for (unsigned bit = 0; bit < prefix; bit += 8) {
      // The last step may cover part of a byte: a prefix of 20 compares two whole bytes, then at
      // bit 16 has 4 bits left and masks with 0xF0. A prefix of 0 runs no step and matches the
      // whole family. Parse keeps the prefix within the address width, so the index stays inside
      // the array.
      unsigned bits = std::min(8u, prefix - bit);
      unsigned mask = (0xFFu << (8 - bits)) & 0xFFu;
      if ((x[bit / 8] & mask) != (y[bit / 8] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4()) return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
  return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
}

}  // namespace

IpAddress Unmapped(const IpAddress& address) {
  // The conversion throws for an address that is not mapped, hence the test before it.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string AddressText(const IpAddress& address, std::uint16_t port) {
  IpAddress plain = Unmapped(address);
  std::string host = plain.to_string();
  if (port == 0) return host;
  if (plain.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::optional<IpAddress> ParseAddress(std::string_view text) {
  text = Trim(text);
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) return std::nullopt;
    std::optional<IpAddress> address = ParseBare(text.substr(1, close - 1));
    if (address && !address->is_v6()) return std::nullopt;
    return address;
  }
  // One colon is an IPv4 address with a port; more are an IPv6 address.
  std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    if (!IsPort(text.substr(colon + 1))) return std::nullopt;
    std::optional<IpAddress> address = ParseBare(text.substr(0, colon));
    if (address && !address->is_v4()) return std::nullopt;
    return address;
  }
  return ParseBare(text);
}

std::variant<TrustedProxies, Error> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies trusted;
  // An empty list or a trailing comma still yields one empty item, which is refused.
  for (;;) {
    std::size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    std::string_view address_text = item, prefix_text;
    if (std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      address_text = item.substr(0, slash);
      prefix_text = item.substr(slash + 1);
    }
    std::optional<IpAddress> base = ParseBare(address_text);
    if (item.empty() || !base) {
      return Error::Make("not a CIDR or address: \"" + std::string(item) + "\"");
    }
    unsigned width = base->is_v4() ? 32 : 128, prefix = width;
    if (!prefix_text.empty() || item.find('/') != std::string_view::npos) {
      auto [end, ec] =
          std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
      if (prefix_text.empty() || ec != std::errc{} ||
          end != prefix_text.data() + prefix_text.size() || prefix > width) {
        return Error::Make("bad prefix length in \"" + std::string(item) + "\"");
      }
    }
    trusted.networks_.push_back({*base, prefix});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return trusted;
}

bool TrustedProxies::Trusts(const IpAddress& address) const {
  IpAddress plain = Unmapped(address);
  for (const Network& network : networks_) {
    if (SamePrefix(plain, network.base, network.prefix)) return true;
  }
  return false;
}

IpAddress TrustedProxies::ClientOf(const IpAddress& peer,
                                   const std::vector<std::string_view>& lines) const {
  IpAddress client = Unmapped(peer);
  // Anyone can send the header, so from an untrusted peer it is not looked at.
  if (!Trusts(client)) return client;
  std::vector<std::string_view> hops;
  for (std::string_view list : lines) {
    for (;;) {
      std::size_t comma = list.find(',');
      hops.push_back(list.substr(0, comma));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    std::optional<IpAddress> address = ParseAddress(*hop);
    if (!address) break;
    client = *address;
    if (!Trusts(client)) break;
  }
  return client;
}

}  // namespace switchboard
