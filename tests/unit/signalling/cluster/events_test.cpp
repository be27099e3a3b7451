#include "signalling/cluster/events.hpp"

#include <gtest/gtest.h>

namespace switchboard {
namespace {

TEST(ParseLobbyEvent, ReadsEachKind) {
  auto join = ParseLobbyEvent("J|7|3|n1|tok|2|5");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->kind, LobbyEvent::join);
  EXPECT_EQ(join->seq, 7);
  EXPECT_EQ(join->id, 3);
  EXPECT_EQ(join->node, "n1");
  EXPECT_EQ(join->token, "tok");
  EXPECT_EQ(join->open, 2);
  EXPECT_EQ(join->size, 5);
  EXPECT_EQ(ParseLobbyEvent("J|1|1|n|t|-1|0")->open, -1);

  auto release = ParseLobbyEvent("D|8|3|n2");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->kind, LobbyEvent::release);
  EXPECT_EQ(release->releaser, "n2");

  auto move = ParseLobbyEvent("M|9|4|n1|tok|n2");
  ASSERT_TRUE(move);
  EXPECT_EQ(move->kind, LobbyEvent::move);
  EXPECT_EQ(move->id, 4);
  EXPECT_EQ(move->node, "n1");
  EXPECT_EQ(move->token, "tok");
  EXPECT_EQ(move->releaser, "n2");

  auto hold = ParseLobbyEvent("R|10|5|n1|tok");
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->kind, LobbyEvent::hold);
  EXPECT_EQ(hold->id, 5);
  EXPECT_EQ(hold->node, "n1");
  EXPECT_EQ(hold->token, "tok");
}

TEST(ParseLobbyEvent, RefusesMalformedText) {
  for (const char* text :
       {"", "J", "X|1|1|n", "J|1|1|n|t|2", "J|x|1|n|t|2|3", "D|1|1", "D|1|1|n|extra", "M|1|2|n|t",
        "JJ|1|1|n|t|0|0", "D||1|n", "R|1|2|n", "R|1|2|n|t|x"}) {
    EXPECT_FALSE(ParseLobbyEvent(text)) << text;
  }
}

// The payload is the last field: it may hold the separator itself.
TEST(RelayRecord, RoundTripsAnyPayload) {
  for (const char* payload : {"null", R"({"sdp":"a|b|c"})", R"("")", "[1,2]"}) {
    RelayRecord sent{'A', 12, "held", "n1|tok", 7, 300, payload};
    auto got = ParseRelay(EncodeRelay(sent));
    ASSERT_TRUE(got) << payload;
    EXPECT_EQ(got->type, 'A');
    EXPECT_EQ(got->target, 12);
    EXPECT_EQ(got->holder, "held");
    EXPECT_EQ(got->from, "n1|tok");
    EXPECT_EQ(got->seq, 7u);
    EXPECT_EQ(got->bytes, 300u);
    EXPECT_EQ(got->payload, payload);
  }
  for (const char* text : {"X|1|h|n|t|1|2|null", "O|1|h|n|t|1|null", "O|a|h|n|t|1|2|null",
                           "O|1||n|t|1|2|null", "O|1|h||t|1|2|null", "O|1|h|n||1|2|null",
                           "O|1|h|n|t|-1|2|null", "O|1|n|t|1|2|null", "O|1|2|null", ""})
    EXPECT_FALSE(ParseRelay(text)) << text;
}

TEST(RelayAck, RoundTripsEveryConnection) {
  RelayAck sent{"n2", {{"t1", 4, 100, 6, 150}, {"t2", 18446744073709551615u, 0, 0, 7}}};
  auto got = ParseRelayAck(EncodeRelayAck(sent));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->node, "n2");
  ASSERT_EQ(got->taken.size(), 2u);
  EXPECT_EQ(got->taken[0].token, "t1");
  EXPECT_EQ(got->taken[0].seq, 4u);
  EXPECT_EQ(got->taken[0].bytes, 100u);
  EXPECT_EQ(got->taken[0].received, 6u);
  EXPECT_EQ(got->taken[0].received_bytes, 150u);
  EXPECT_EQ(got->taken[1].seq, 18446744073709551615u);
  EXPECT_EQ(got->taken[1].received_bytes, 7u);
  for (const char* text : {"K", "K|", "K|n|t", "K|n|t|1|2", "K|n|t|1|2|3", "K|n|t|1|2|3|x",
                           "K|n||1|2|3|4", "O|n|t|1|2|3|4"})
    EXPECT_FALSE(ParseRelayAck(text)) << text;
  EXPECT_TRUE(ParseRelayAck("K|n"));  // nothing taken: harmless
}

}  // namespace
}  // namespace switchboard
