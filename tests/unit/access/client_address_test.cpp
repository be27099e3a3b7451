/*
 * Checks how trusted-proxy lists and single addresses are parsed and printed, and how the client's
 * address is found behind proxies. The direct tests compare one call with one expected value. The
 * forwarding cases form a table run by one test body against the same two trusted networks. There
 * the walk starts at the peer and goes leftwards through the forwarded entries for as long as the
 * hop reached is trusted.
 */
#include "access/client_address.hpp"

#include <gtest/gtest.h>

namespace switchboard {
namespace {

// make_address throws on text that is no address, so a mistyped literal fails the test and is not
// compared as some default address.
IpAddress Ip(const std::string& text) { return boost::asio::ip::make_address(text); }

TrustedProxies Trusted(std::string_view list) {
  auto parsed = TrustedProxies::Parse(list);
  // This does not stop the helper; for a refused list the std::get below throws, after the list
  // has been reported.
  EXPECT_TRUE(std::holds_alternative<TrustedProxies>(parsed)) << list;
  return std::get<TrustedProxies>(std::move(parsed));
}

TEST(TrustedProxiesTest, RefusesWhatIsNotACidr) {
  // Prefix lengths may not exceed the family's width (32 or 128 bits), and an empty entry, as
  // after a final comma, spoils the whole list.
  for (std::string_view bad :
       {"", "10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8,",
        "10.0.0.0/8,,::1", "host.example", "10.0.0.0/8x", "[::1]/128"}) {
    EXPECT_TRUE(std::holds_alternative<Error>(TrustedProxies::Parse(bad))) << bad;
  }
}

TEST(TrustedProxiesTest, MatchesByPrefixInEitherFamily) {
  TrustedProxies trusted = Trusted("10.0.0.0/8, 192.168.1.7 ,2001:db8::/32,172.16.0.1/31");
  struct Case {
    const char* address;
    bool trusted;
  };
  for (Case c : {Case{"10.255.1.2", true}, Case{"11.0.0.1", false}, Case{"192.168.1.7", true},
                 Case{"192.168.1.8", false}, Case{"172.16.0.0", true}, Case{"172.16.0.1", true},
                 Case{"172.16.0.2", false}, Case{"2001:db8:ffff::1", true},
                 Case{"2001:db9::1", false}, Case{"::ffff:10.1.2.3", true},  // v4 on a v6 socket
                 Case{"::1", false}}) {
    EXPECT_EQ(trusted.Trusts(Ip(c.address)), c.trusted) << c.address;
  }
  EXPECT_TRUE(Trusted("0.0.0.0/0").Trusts(Ip("8.8.8.8")));
  // A zero-length IPv4 prefix still matches only IPv4, or an IPv6 address mapping one; ::2 is
  // neither.
  EXPECT_FALSE(Trusted("0.0.0.0/0").Trusts(Ip("::2")));
}

TEST(ParseAddressTest, TakesTheFormsOfForwardedLists) {
  EXPECT_EQ(ParseAddress(" 203.0.113.7 "), Ip("203.0.113.7"));
  EXPECT_EQ(ParseAddress("203.0.113.7:4711"), Ip("203.0.113.7"));
  // Without brackets the last group belongs to the address and is not a port.
  EXPECT_EQ(ParseAddress("2001:db8::7"), Ip("2001:db8::7"));
  EXPECT_EQ(ParseAddress("[2001:db8::7]"), Ip("2001:db8::7"));
  EXPECT_EQ(ParseAddress("[2001:db8::7]:443"), Ip("2001:db8::7"));
  for (std::string_view bad : {"", "unknown", "_hidden", "203.0.113.7:", "203.0.113.7:99999",
                               "[203.0.113.7]", "[2001:db8::7", "[2001:db8::7]x", "1.2.3.4.5"}) {
    EXPECT_FALSE(ParseAddress(bad)) << bad;
  }
}

TEST(AddressTextTest, WritesTheLogsForm) {
  EXPECT_EQ(AddressText(Ip("::ffff:127.0.0.1"), 80), "127.0.0.1:80");
  EXPECT_EQ(AddressText(Ip("::1"), 80), "[::1]:80");
  // Port 0 means no port is written, and the brackets go with it.
  EXPECT_EQ(AddressText(Ip("2001:db8::1"), 0), "2001:db8::1");
}

// `lines` holds the header lines in the order received; they are read as one list. `client` is the
// expected result.
struct ForwardedCase {
  const char* name;
  const char* peer;
  std::vector<std::string_view> lines;
  const char* client;
};

class ForwardedTest : public testing::TestWithParam<ForwardedCase> {};

TEST_P(ForwardedTest, FindsTheClient) {
  const ForwardedCase& c = GetParam();
  TrustedProxies trusted = Trusted("127.0.0.0/8,10.0.0.0/8");
  EXPECT_EQ(trusted.ClientOf(Ip(c.peer), c.lines), Ip(c.client));
}

INSTANTIATE_TEST_SUITE_P(
    XForwardedFor, ForwardedTest,
    testing::Values(
        ForwardedCase{
            "untrusted_peer_is_not_believed", "198.51.100.1", {"203.0.113.7"}, "198.51.100.1"},
        ForwardedCase{"trusted_peer_without_list", "127.0.0.1", {}, "127.0.0.1"},
        ForwardedCase{"one_hop", "127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
        // The client may have sent a list of its own: only the hops trusted
        // proxies appended are believed.
        ForwardedCase{
            "forged_prefix_ignored", "127.0.0.1", {"6.6.6.6, 203.0.113.7"}, "203.0.113.7"},
        ForwardedCase{"trusted_hops_skipped",
                      "127.0.0.1",
                      {"203.0.113.7, 10.1.1.1 ,10.2.2.2"},
                      "203.0.113.7"},
        ForwardedCase{"lines_form_one_list",
                      "127.0.0.1",
                      {"6.6.6.6", "203.0.113.7, 10.1.1.1"},
                      "203.0.113.7"},
        ForwardedCase{
            "right_most_line_counts_last", "127.0.0.1", {"203.0.113.7", "10.1.1.1"}, "203.0.113.7"},
        ForwardedCase{
            "garbage_stops_at_last_believed", "127.0.0.1", {"6.6.6.6, junk, 10.1.1.1"}, "10.1.1.1"},
        ForwardedCase{"empty_entry_stops", "127.0.0.1", {"6.6.6.6,"}, "127.0.0.1"},
        ForwardedCase{
            "all_trusted_gives_left_most", "127.0.0.1", {"10.9.9.9, 10.1.1.1"}, "10.9.9.9"},
        ForwardedCase{"mapped_peer", "::ffff:127.0.0.1", {"2001:db8::7"}, "2001:db8::7"},
        ForwardedCase{"with_port", "127.0.0.1", {"[2001:db8::7]:4711"}, "2001:db8::7"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace switchboard
