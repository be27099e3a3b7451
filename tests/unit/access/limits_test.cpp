// The per-address connection count, the message rate and the Origin list.
#include <gtest/gtest.h>

#include <chrono>

#include "access/connection_count.hpp"
#include "access/origin_list.hpp"
#include "access/rate_limit.hpp"

namespace switchboard {
namespace {

IpAddress Ip(const std::string& text) { return boost::asio::ip::make_address(text); }

TEST(ConnectionCountTest, RefusesOneMoreAndTakesItBackOnce) {
  ConnectionCount count(2);
  ConnectionCount::Slot a = count.Take(Ip("203.0.113.7"));
  // An IPv4-mapped address shares the count of the IPv4 address in it, so this takes the second
  // and last place.
  ConnectionCount::Slot b = count.Take(Ip("::ffff:203.0.113.7"));  // the same client
  ConnectionCount::Slot c = count.Take(Ip("203.0.113.7"));
  EXPECT_TRUE(a.held());
  EXPECT_TRUE(b.held());
  EXPECT_FALSE(c.held());
  // The temporary slot dies at the end of the statement, so the count below is zero again.
  EXPECT_TRUE(count.Take(Ip("203.0.113.8")).held());  // another address, given back at once
  EXPECT_EQ(count.Open(Ip("203.0.113.8")), 0u);

  ConnectionCount::Slot moved = std::move(a);
  a.Release();  // moved from: gives nothing back
  EXPECT_EQ(count.Open(Ip("203.0.113.7")), 2u);
  moved.Release();
  // Releasing twice must not free a second place: the count goes from 2 to 1, not to 0.
  moved.Release();
  EXPECT_EQ(count.Open(Ip("203.0.113.7")), 1u);
  // Succeeds only if the refused `c` added nothing to the count.
  EXPECT_TRUE(count.Take(Ip("203.0.113.7")).held());
  b = ConnectionCount::Slot();  // assignment gives the old slot back
  EXPECT_EQ(count.Open(Ip("203.0.113.7")), 0u);
}

TEST(ConnectionCountTest, CountsIpv6ByItsSlash64) {
  ConnectionCount count(1);
  ConnectionCount::Slot first = count.Take(Ip("2001:db8:1:2::1"));
  // Both addresses share the first 64 bits, 2001:db8:1:2, and so the single place.
  EXPECT_FALSE(count.Take(Ip("2001:db8:1:2:ffff::9")).held());
  EXPECT_TRUE(count.Take(Ip("2001:db8:1:3::1")).held());
  // Counts asks whether an address falls under the slot's count, not whether it is the same
  // address.
  EXPECT_TRUE(first.Counts(Ip("2001:db8:1:2::77")));
  EXPECT_FALSE(first.Counts(Ip("2001:db8:1:3::1")));
}

TEST(MessageRateTest, AllowsBurstsOfTwiceTheRateThenTheRate) {
  using namespace std::chrono_literals;
  const auto start = MessageRate::Clock::now();
  // Time is passed in, so nothing here waits: 10 a second with a burst of 20.
  MessageRate rate(10, start);
  int sent = 0;
  while (rate.TakeAt(start)) ++sent;
  EXPECT_EQ(sent, 20);
  // 50 ms earn 0.5 of a token. The refusal must not use it up, or the next call, at 100 ms, would
  // find less than one.
  EXPECT_FALSE(rate.TakeAt(start + 50ms));  // half a token
  EXPECT_TRUE(rate.TakeAt(start + 100ms));
  // A long pause refills to the burst, no more.
  sent = 0;
  while (rate.TakeAt(start + 1h)) ++sent;
  // An hour would earn 36000 tokens, but no more than 20 are kept.
  EXPECT_EQ(sent, 20);
  // A rate of zero switches the limit off.
  MessageRate off(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.Take());
}

TEST(OriginListTest, MatchesExactOrigins) {
  auto parsed = OriginList::Parse("https://game.example.com, http://localhost:8000,null");
  ASSERT_TRUE(std::holds_alternative<OriginList>(parsed));
  const OriginList& list = std::get<OriginList>(parsed);
  EXPECT_TRUE(list.Allows("https://game.example.com"));
  EXPECT_TRUE(list.Allows("http://localhost:8000"));
  EXPECT_TRUE(list.Allows("null"));
  // Origins are compared as plain text: the default port is not added or dropped, and case is not
  // folded.
  for (std::string_view other : {"https://game.example.com:443", "http://game.example.com",
                                 "https://evil.example.com", "https://GAME.example.com", ""}) {
    EXPECT_FALSE(list.Allows(other)) << other;
  }
  auto any = OriginList::Parse("*");
  ASSERT_TRUE(std::holds_alternative<OriginList>(any));
  EXPECT_TRUE(std::get<OriginList>(any).Allows("https://anywhere.example"));
  // The star must stand alone, and an entry needs a scheme and a host but no path.
  for (std::string_view bad : {"", "game.example.com", "https://a.example/path", "https://",
                               "https://a.example,", "*,https://a.example", "https://a b"}) {
    EXPECT_TRUE(std::holds_alternative<Error>(OriginList::Parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace switchboard
