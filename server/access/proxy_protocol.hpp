#pragma once
// The PROXY protocol header (versions 1 and 2) that a load balancer sends
// at the start of a connection to name the client it comes from. The reader
// does no I/O: it is fed the bytes as they arrive and says how many of them
// belong to the header, so that the caller takes exactly those off the
// socket and leaves the rest (a TLS handshake, a request) where it is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "access/client_address.hpp"

namespace switchboard {

// True when `bytes` begin with either version's signature ("PROXY " or the
// twelve bytes of version 2).
bool StartsWithProxySignature(std::string_view bytes);

class ProxyHeaderReader {
 public:
  enum class State { need_more, done, failed };

  // The longest version 1 header, its CR LF included.
  static constexpr std::size_t kMaxV1Bytes = 107;

  // Reads from `bytes`, which follow those fed before, up to the header's
  // end; gives how many of them it took. Once done or failed it takes none.
  std::size_t Feed(std::string_view bytes);

  State state() const { return state_; }
  // Why it failed, for the log.
  const std::string& error() const { return error_; }
  // Once done: the client's address and port, or none when the header names
  // none (version 1 UNKNOWN, version 2 LOCAL or a family other than TCP over
  // IPv4 or IPv6): then the connection's own peer is the client.
  const std::optional<IpAddress>& source() const { return source_; }
  std::uint16_t source_port() const { return source_port_; }

 private:
  enum class Version { unknown, v1, v2 };
  static constexpr std::size_t kV2FixedBytes = 16;
  // What version 2 keeps of the address block: two IPv6 addresses and two ports.
  static constexpr std::size_t kV2AddressBytes = 36;

  std::size_t FeedV1(std::string_view bytes);
  std::size_t FeedV2(std::string_view bytes);
  void FinishV1();
  void FinishV2();
  void Fail(std::string why);

  State state_ = State::need_more;
  Version version_ = Version::unknown;
  std::string head_;           // the bytes kept: the v1 line, or v2's fixed part and addresses
  std::size_t v2_left_ = 0;    // v2: bytes of the address block and TLVs still to come
  std::size_t v2_length_ = 0;  // v2: the length its fixed part gives
  std::string error_;
  std::optional<IpAddress> source_;
  std::uint16_t source_port_ = 0;
};

}  // namespace switchboard
