/*
 * Decodes a PROXY header that may arrive in pieces of any size. Feed gathers bytes in head_ until
 * they complete one signature, then passes the rest to FeedV1 or FeedV2, which go on filling the
 * same head_. Once the header is whole, FinishV1 or FinishV2 reads it and sets source_ and state_.
 * Offsets into head_ therefore count from the first byte of the signature.
 */
#include "access/proxy_protocol.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <charconv>
#include <vector>

namespace switchboard {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kV1Signature = "PROXY ";
// The length is explicit because the signature holds a NUL, where a view made from the bare
// literal would end.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

enum : unsigned char { kCommandLocal = 0x0, kCommandProxy = 0x1 };
enum : unsigned char { kFamilyInet = 0x1, kFamilyInet6 = 0x2 };
enum : unsigned char { kTransportStream = 0x1, kTransportDgram = 0x2 };

// Each space separates, so a doubled one yields an empty word and FinishV1 counts too many words.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> words;
  for (;;) {
    std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

// A port as version 1 writes it: 0 to 65535 in decimal, without a sign.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // "80x" stops before the end of the text, and a number too big for unsigned sets ec. Parsing
  // into the wider type lets 65536 be refused here instead of wrapping to 0 in the cast.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// The family is compared on the address as written, before Unmapped sees it: "::1" under TCP4 is
// refused.
std::optional<IpAddress> ParseFamily(std::string_view text, bool v6) {
  boost::system::error_code ec;
  IpAddress address = ip::make_address(std::string(text), ec);
  if (ec || address.is_v6() != v6) return std::nullopt;
  return Unmapped(address);
}

}  // namespace

bool StartsWithProxySignature(std::string_view bytes) {
  return bytes.starts_with(kV1Signature) || bytes.starts_with(kV2Signature);
}

std::size_t ProxyHeaderReader::Feed(std::string_view bytes) {
  std::size_t taken = 0;
  // The signature decides the version; a byte that fits neither fails at once.
  while (state_ == State::need_more && version_ == Version::unknown && taken < bytes.size()) {
    head_.push_back(bytes[taken++]);
    // Asks the reverse of the usual question: whether the bytes so far are still the beginning of
    // a signature. 'P' leaves only version 1 possible, a CR only version 2.
    bool v1 = kV1Signature.starts_with(head_), v2 = kV2Signature.starts_with(head_);
    if (!v1 && !v2) Fail("not a PROXY protocol header");
    if (head_.size() == kV1Signature.size() && v1) version_ = Version::v1;
    if (head_.size() == kV2Signature.size() && v2) version_ = Version::v2;
  }
  // Calls made after the end also leave here, with taken still 0.
  if (state_ != State::need_more) return taken;
  if (version_ == Version::v1) return taken + FeedV1(bytes.substr(taken));
  if (version_ == Version::v2) return taken + FeedV2(bytes.substr(taken));
  return taken;
}

std::size_t ProxyHeaderReader::FeedV1(std::string_view bytes) {
  std::size_t lf = bytes.find('\n');
  std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
  // head_ already holds the 6 signature bytes, so at most 101 more fit. Checking before the append
  // keeps a peer that sends no LF from growing head_.
  if (head_.size() + take > kMaxV1Bytes) {
    Fail("PROXY protocol v1 header longer than 107 bytes");
    return 0;
  }
  head_.append(bytes.substr(0, take));
  if (lf != std::string_view::npos) FinishV1();
  return take;
}

void ProxyHeaderReader::FinishV1() {
  std::string_view line(head_);
  if (!line.ends_with("\r\n")) return Fail("PROXY protocol v1 header not ended by CR LF");
  line.remove_suffix(2);
  std::vector<std::string_view> words = SplitSpaces(line);
  // "PROXY UNKNOWN" may be followed by anything: the connection's own addresses stand.
  if (words.size() >= 2 && words[1] == "UNKNOWN") {
    state_ = State::done;
    return;
  }
  if (words.size() != 6 || (words[1] != "TCP4" && words[1] != "TCP6")) {
    return Fail("malformed PROXY protocol v1 header");
  }
  const bool v6 = words[1] == "TCP6";
  std::optional<IpAddress> source = ParseFamily(words[2], v6);
  // The destination is only checked for form and then dropped; source_ and source_port_ are set
  // once all four fields have parsed.
  std::optional<IpAddress> destination = ParseFamily(words[3], v6);
  std::optional<std::uint16_t> source_port = ParsePort(words[4]);
  std::optional<std::uint16_t> destination_port = ParsePort(words[5]);
  if (!source || !destination || !source_port || !destination_port) {
    return Fail("malformed PROXY protocol v1 header");
  }
  source_ = source;
  source_port_ = *source_port;
  state_ = State::done;
}

std::size_t ProxyHeaderReader::FeedV2(std::string_view bytes) {
  std::size_t taken = 0;
  // The fixed part may take several calls; its fields are read once, when the 16th byte is in.
  if (head_.size() < kV2FixedBytes) {
    taken = std::min(bytes.size(), kV2FixedBytes - head_.size());
    head_.append(bytes.substr(0, taken));
    if (head_.size() < kV2FixedBytes) return taken;
    // The high half is the version and the low half the command: 0x21 is version 2, PROXY.
    const auto version_command = static_cast<unsigned char>(head_[12]);
    if (version_command >> 4 != 2) {
      Fail("PROXY protocol v2 header of another version");
      return taken;
    }
    if ((version_command & 0xF) > kCommandProxy) {
      Fail("PROXY protocol v2 header with an unknown command");
      return taken;
    }
    // Big-endian: 0x01 0x02 gives 258. The casts to unsigned char keep bytes from 0x80 up from
    // turning negative where char is signed.
    v2_length_ = static_cast<std::size_t>(static_cast<unsigned char>(head_[14])) << 8 |
                 static_cast<unsigned char>(head_[15]);
    v2_left_ = v2_length_;
  }
  // The addresses are kept; the TLVs after them are skipped.
  std::size_t take = std::min(bytes.size() - taken, v2_left_);
  // head_ grows to 52 bytes at most. With a length of 84, 36 bytes are kept and the other 48 are
  // counted as taken but not stored. The inner min keeps the unsigned subtraction from wrapping.
  std::size_t keep = std::min(take, kV2FixedBytes + kV2AddressBytes -
                                        std::min(head_.size(), kV2FixedBytes + kV2AddressBytes));
  head_.append(bytes.substr(taken, keep));
  v2_left_ -= take;
  taken += take;
  // A length of 0 gets here in the same call that completes the fixed part.
  if (v2_left_ == 0) FinishV2();
  return taken;
}

void ProxyHeaderReader::FinishV2() {
  const auto command = static_cast<unsigned char>(head_[12]) & 0xF;
  const auto family = static_cast<unsigned char>(head_[13]) >> 4;
  const auto transport = static_cast<unsigned char>(head_[13]) & 0xF;
  // Set first, so that the plain returns below mean done without a source; Fail overwrites it.
  state_ = State::done;
  // LOCAL is the proxy speaking for itself (a health check): its own address stands.
  if (command == kCommandLocal) return;
  if (transport == kTransportDgram) return Fail("PROXY protocol v2 header for a datagram");
  if (transport != kTransportStream || (family != kFamilyInet && family != kFamilyInet6)) return;
  auto bytes = [this](std::size_t at) {
    return static_cast<unsigned char>(head_[kV2FixedBytes + at]);
  };
  if (family == kFamilyInet) {
    // Two 4-byte addresses and two 2-byte ports make 12, with the source port at offset 8. The
    // check must precede the reads, since head_ holds no more than the length announced.
    if (v2_length_ < 12) return Fail("PROXY protocol v2 header too short for its addresses");
    ip::address_v4::bytes_type address;
    for (std::size_t i = 0; i < address.size(); ++i) address[i] = bytes(i);
    source_ = ip::address_v4(address);
    // Network byte order: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
    source_port_ = static_cast<std::uint16_t>(bytes(8) << 8 | bytes(9));
  } else {
    if (v2_length_ < kV2AddressBytes) {
      return Fail("PROXY protocol v2 header too short for its addresses");
    }
    ip::address_v6::bytes_type address;
    for (std::size_t i = 0; i < address.size(); ++i) address[i] = bytes(i);
    source_ = Unmapped(ip::address_v6(address));
    // The source port follows two 16-byte addresses, hence offset 32.
    source_port_ = static_cast<std::uint16_t>(bytes(32) << 8 | bytes(33));
  }
}

void ProxyHeaderReader::Fail(std::string why) {
  state_ = State::failed;
  error_ = std::move(why);
  source_.reset();
}

}  // namespace switchboard
