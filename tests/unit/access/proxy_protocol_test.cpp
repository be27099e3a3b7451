/*
 * Checks the reader of PROXY protocol headers, both the text form (version 1) and the binary form
 * (version 2). Each table entry is fed to a fresh reader whole, and then to another for every way
 * of cutting it in two. The reader stays in need_more until it reaches done or failed, and Feed
 * returns the number of bytes it took, so the bytes after the header are left to the connection.
 */
#include "access/proxy_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace switchboard {
namespace {

using State = ProxyHeaderReader::State;

// The length is given because the fifth byte is a NUL, at which a plain C string would end after
// four bytes.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command and family bytes, then the address block.
std::string V2(unsigned char version_command, unsigned char family, const std::string& block) {
  std::string header = kV2Signature;
  header.push_back(static_cast<char>(version_command));
  header.push_back(static_cast<char>(family));
  // The block's length follows in network byte order: 336 bytes are written as 0x01 0x50.
  header.push_back(static_cast<char>(block.size() >> 8));
  header.push_back(static_cast<char>(block.size() & 0xFF));
  return header + block;
}

// Takes ints because values above 127, such as 203, would be a narrowing error in a list of signed
// chars.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Source address, destination address, source port and destination port, the ports high byte
// first: 0x1267 is 4711 and 0x01BB is 443.
const std::string kInet = Bytes({203, 0, 113, 7, 10, 0, 0, 1, 0x12, 0x67, 0x01, 0xBB});
const std::string kInet6 =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0,    0,
           0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x67, 0x01, 0xBB});
// A TLV (type 0x04: NOOP) of 300 bytes, which the reader skips.
const std::string kTlv = Bytes({0x04, 0x01, 0x29}) + std::string(297, 'x');

// `source` and `port` are compared only when `state` is done, and `port` only when there is a
// source.
struct HeaderCase {
  const char* name;
  std::string header;
  State state;
  const char* source;  // empty: none
  std::uint16_t port;
};

class ProxyHeaderTest : public testing::TestWithParam<HeaderCase> {};

void ExpectResult(const ProxyHeaderReader& reader, const HeaderCase& c, const std::string& how) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next cut.
  ASSERT_EQ(reader.state(), c.state) << how << ": " << reader.error();
  if (c.state != State::done) return;
  // A valid header may carry no usable address. The reader then gives none, and the peer's own
  // address stands.
  if (*c.source == '\0') {
    EXPECT_FALSE(reader.source()) << how;
  } else {
    // Must stop here on failure, since the next line dereferences the source.
    ASSERT_TRUE(reader.source()) << how;
    EXPECT_EQ(*reader.source(), boost::asio::ip::make_address(c.source)) << how;
    EXPECT_EQ(reader.source_port(), c.port) << how;
  }
}

// The header is fed whole and then in two pieces at every cut, each time
// followed by the connection's first bytes, which the reader must not take.
TEST_P(ProxyHeaderTest, ReadsWholeAndSplit) {
  const HeaderCase& c = GetParam();
  const std::string data = "GET /play HTTP/1.1\r\n";
  {
    ProxyHeaderReader reader;
    std::size_t taken = reader.Feed(c.header + data);
    ExpectResult(reader, c, "whole");
    if (c.state == State::done) {
      EXPECT_EQ(taken, c.header.size());
    }
  }
  // Both pieces are non-empty at every cut, so the first never holds the complete header.
  for (std::size_t cut = 1; cut < c.header.size(); ++cut) {
    ProxyHeaderReader reader;
    std::size_t first = reader.Feed(c.header.substr(0, cut));
    // An incomplete header may already be refused, as when its first byte fits neither version,
    // but it must not be done, and a good header must not fail early.
    if (reader.state() != State::need_more) {
      ASSERT_EQ(reader.state(), State::failed) << "cut at " << cut;
      ASSERT_EQ(c.state, State::failed) << "cut at " << cut << ": " << reader.error();
      continue;
    }
    // While more is needed the reader keeps the whole piece, so the caller passes only new bytes
    // next time.
    EXPECT_EQ(first, cut);
    std::size_t second = reader.Feed(c.header.substr(cut) + data);
    ExpectResult(reader, c, "cut at " + std::to_string(cut));
    if (c.state == State::done) {
      // The two counts add up to the header alone, wherever it was cut.
      EXPECT_EQ(first + second, c.header.size());
    }
  }
}

// The version 2 cases vary the two bytes after the signature: 0x21 is version 2 with the PROXY
// command, 0x20 the LOCAL command, whose addresses are ignored even if present. The family byte
// 0x11 is TCP over IPv4 and 0x21 TCP over IPv6. Unix and unspecified families are accepted without
// a source, but datagrams are refused. The short block has 8 of the 12 bytes that IPv4 needs.
INSTANTIATE_TEST_SUITE_P(
    Headers, ProxyHeaderTest,
    testing::Values(
        HeaderCase{"v1_tcp4", "PROXY TCP4 203.0.113.7 10.0.0.1 4711 443\r\n", State::done,
                   "203.0.113.7", 4711},
        HeaderCase{"v1_tcp6", "PROXY TCP6 2001:db8::7 ::1 4711 443\r\n", State::done, "2001:db8::7",
                   4711},
        HeaderCase{"v1_unknown", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", State::done, "", 0},
        HeaderCase{"v1_unknown_bare", "PROXY UNKNOWN\r\n", State::done, "", 0},
        HeaderCase{"v2_tcp4", V2(0x21, 0x11, kInet), State::done, "203.0.113.7", 4711},
        HeaderCase{"v2_tcp6_with_tlvs", V2(0x21, 0x21, kInet6 + kTlv), State::done, "2001:db8::7",
                   4711},
        HeaderCase{"v2_local_keeps_the_peer", V2(0x20, 0x00, ""), State::done, "", 0},
        HeaderCase{"v2_local_with_addresses", V2(0x20, 0x11, kInet), State::done, "", 0},
        HeaderCase{"v2_unspec", V2(0x21, 0x00, kTlv), State::done, "", 0},
        HeaderCase{"v2_unix", V2(0x21, 0x31, std::string(216, '\0')), State::done, "", 0},
        HeaderCase{"not_a_header", "GET / HTTP/1.1\r\n", State::failed, "", 0},
        HeaderCase{"tls_hello", Bytes({0x16, 0x03, 0x01, 0x02, 0x00}), State::failed, "", 0},
        HeaderCase{"v1_lower_case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", State::failed, "", 0},
        HeaderCase{"v1_bare_lf", "PROXY TCP4 203.0.113.7 10.0.0.1 4711 443\n", State::failed, "",
                   0},
        HeaderCase{"v1_too_long", "PROXY UNKNOWN " + std::string(100, 'a') + "\r\n", State::failed,
                   "", 0},
        HeaderCase{"v1_family_mismatch", "PROXY TCP4 2001:db8::7 ::1 1 2\r\n", State::failed, "",
                   0},
        HeaderCase{"v1_bad_port", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", State::failed, "", 0},
        HeaderCase{"v1_double_space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", State::failed, "", 0},
        HeaderCase{"v1_missing_field", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", State::failed, "", 0},
        HeaderCase{"v2_version_1", V2(0x11, 0x11, kInet), State::failed, "", 0},
        HeaderCase{"v2_unknown_command", V2(0x22, 0x11, kInet), State::failed, "", 0},
        HeaderCase{"v2_short_block", V2(0x21, 0x11, kInet.substr(0, 8)), State::failed, "", 0},
        HeaderCase{"v2_datagram", V2(0x21, 0x12, kInet), State::failed, "", 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ProxyHeaderTest, TakesNothingOnceDone) {
  ProxyHeaderReader reader;
  EXPECT_EQ(reader.Feed("PROXY UNKNOWN\r\n"), 15u);
  // Feeding a finished reader is harmless: it takes nothing and stays done.
  EXPECT_EQ(reader.Feed("more"), 0u);
  EXPECT_EQ(reader.state(), State::done);
}

TEST(ProxyHeaderTest, KnowsTheSignatures) {
  EXPECT_TRUE(StartsWithProxySignature("PROXY TCP4 ..."));
  EXPECT_TRUE(StartsWithProxySignature(V2(0x21, 0x11, kInet)));
  // Shares its first three letters with the text signature, so a shorter comparison would mistake
  // this request for a header.
  EXPECT_FALSE(StartsWithProxySignature("PROPFIND / HTTP/1.1"));
  // An incomplete signature does not count, here or in the binary form cut to 11 of its 12 bytes.
  EXPECT_FALSE(StartsWithProxySignature("PROXY"));
  EXPECT_FALSE(StartsWithProxySignature(kV2Signature.substr(0, 11)));
}

}  // namespace
}  // namespace switchboard
