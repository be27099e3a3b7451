/*
 * Checks the text records that nodes exchange: fields split by "|", led by a letter that tells the
 * record's kind. Lobby events are parsed from literals, while relay batches, acknowledgements,
 * requests for them and polls are first encoded and then parsed, so both directions must agree. A
 * parser gives an empty result for text it refuses, so the tests assert a result before reading
 * its fields. The tests share no state.
 */
#include "signalling/cluster/events.hpp"

#include <gtest/gtest.h>

namespace switchboard {
namespace {

TEST(ParseLobbyEvent, ReadsEachKind) {
  // After the letter come seq, id, node, token, open and size: event 7 puts id 3 on node n1 for
  // the connection tok.
  auto join = ParseLobbyEvent("J|7|3|n1|tok|2|5");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->kind, LobbyEvent::join);
  EXPECT_EQ(join->seq, 7);
  EXPECT_EQ(join->id, 3);
  EXPECT_EQ(join->node, "n1");
  EXPECT_EQ(join->token, "tok");
  EXPECT_EQ(join->open, 2);
  EXPECT_EQ(join->size, 5);
  // open is signed, so -1 parses; a relay's count of -1 is refused further down.
  EXPECT_EQ(ParseLobbyEvent("J|1|1|n|t|-1|0")->open, -1);

  auto release = ParseLobbyEvent("D|8|3|n2");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->kind, LobbyEvent::release);
  EXPECT_EQ(release->releaser, "n2");

  // The node that holds the id comes before the token, the releaser last; swapping them would
  // still parse, as both are plain text.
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
  // The number of parts is exact for each kind: seven for J, four for D, six for M, five for R. So
  // "D|1|1|n|extra" fails with five, and "JJ" fails although its other parts would suit a J.
  for (const char* text :
       {"", "J", "X|1|1|n", "J|1|1|n|t|2", "J|x|1|n|t|2|3", "D|1|1", "D|1|1|n|extra", "M|1|2|n|t",
        "JJ|1|1|n|t|0|0", "D||1|n", "R|1|2|n", "R|1|2|n|t|x"}) {
    EXPECT_FALSE(ParseLobbyEvent(text)) << text;
  }
}

// Payloads are counted, so they may hold the separator; the relays come
// back in the order they were appended.
TEST(RelayBatch, RoundTripsEveryRelayInOrder) {
  // The values sit at the edges: the largest signed 64-bit target, the largest unsigned 64-bit
  // count, and an empty payload at the very end, which must not pass for a relay cut short.
  const std::vector<RelayEntry> sent{
      {"default", 'A', 12, "held", "tok", 7, 300, "null"},
      {"r-1", 'O', 1, "h2", "t2", 1, 18446744073709551615u, R"({"sdp":"a|b|c"})"},
      {"r.2", 'C', 9223372036854775807, "h3", "tok", 8, 302, R"("")"},
      {"r_3", 'O', 4, "h4", "t4", 2, 5, ""},
  };
  std::string record;
  // The head, with the sending node, is written once and must come before the first relay.
  StartRelayBatch(record, "n1");
  for (const RelayEntry& r : sent) AppendRelay(record, r);
  auto got = ParseRelayBatch(record);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->node, "n1");
  // An assert, since the loop below indexes the parsed relays by the size of what was sent.
  ASSERT_EQ(got->relays.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const RelayEntry& g = got->relays[i];
    EXPECT_EQ(g.room, sent[i].room);
    EXPECT_EQ(g.type, sent[i].type);
    EXPECT_EQ(g.target, sent[i].target);
    EXPECT_EQ(g.holder, sent[i].holder);
    EXPECT_EQ(g.token, sent[i].token);
    EXPECT_EQ(g.seq, sent[i].seq);
    EXPECT_EQ(g.bytes, sent[i].bytes);
    EXPECT_EQ(g.payload, sent[i].payload);
  }
}

TEST(RelayBatch, RefusesMalformedRecords) {
  // The number before the payload is its length. With 4, "null" is taken whole; with 3, "nul" is
  // taken and "l" stands where a separator or the end must be; with 5, the text runs out. A head
  // without relays, "B|n", is refused too.
  for (const char* text : {
           "", "B|", "B|n", "B||r|O|1|h|t|1|2|4|null", "X|n|r|O|1|h|t|1|2|4|null",
           "O|1|h|n|t|1|2|null",              // a record of the old, single form
           "B|n|r|X|1|h|t|1|2|4|null",        // no such type
           "B|n|r|OO|1|h|t|1|2|4|null",       //
           "B|n||O|1|h|t|1|2|4|null",         // no room
           "B|n|r|O|a|h|t|1|2|4|null",        // a target that is no number
           "B|n|r|O|1||t|1|2|4|null",         // no holder
           "B|n|r|O|1|h||1|2|4|null",         // no sender
           "B|n|r|O|1|h|t|-1|2|4|null",       // a negative count
           "B|n|r|O|1|h|t|1|2|5|null",        // a payload shorter than said
           "B|n|r|O|1|h|t|1|2|3|null",        // longer: the rest is no relay
           "B|n|r|O|1|h|t|1|2|4|null|",       // a separator with nothing after it
           "B|n|r|O|1|h|t|1|2|4|null|r|O|1",  // a relay cut short
           "B|n|r|O|1|h|t|1|2|x|null",        // a length that is no number
       })
    EXPECT_FALSE(ParseRelayBatch(text)) << text;
  // After the four bytes of "null" a separator opens the second relay, whose two bytes end the
  // record exactly.
  EXPECT_TRUE(ParseRelayBatch("B|n|r|O|1|h|t|1|2|4|null|r|A|2|h|t|2|6|2|[]"));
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
  // Each connection takes five parts, the token and four numbers, so a group cut short refuses the
  // whole record.
  for (const char* text : {"K", "K|", "K|n|t", "K|n|t|1|2", "K|n|t|1|2|3", "K|n|t|1|2|3|x",
                           "K|n||1|2|3|4", "O|n|t|1|2|3|4"})
    EXPECT_FALSE(ParseRelayAck(text)) << text;
  EXPECT_TRUE(ParseRelayAck("K|n"));  // nothing taken: harmless
}

TEST(AckRequest, RoundTripsEveryConnection) {
  // Here the received pair comes first and the handed pair second, whereas an acknowledgement puts
  // its received pair last.
  AckRequest sent{"n7", {{"t1", 3, 90, 9, 270}, {"t2", 0, 0, 18446744073709551615u, 5}}};
  auto got = ParseAckRequest(EncodeAckRequest(sent));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->node, "n7");
  ASSERT_EQ(got->asked.size(), 2u);
  EXPECT_EQ(got->asked[0].token, "t1");
  EXPECT_EQ(got->asked[0].received, 3u);
  EXPECT_EQ(got->asked[0].received_bytes, 90u);
  EXPECT_EQ(got->asked[0].handed, 9u);
  EXPECT_EQ(got->asked[0].handed_bytes, 270u);
  EXPECT_EQ(got->asked[1].handed, 18446744073709551615u);
  // The last text is a well-formed acknowledgement: both records have the same shape, and only the
  // letter tells them apart.
  for (const char* text :
       {"Q", "Q|", "Q|n|t", "Q|n|t|1|2|3", "Q|n|t|1|2|3|x", "Q|n||1|2|3|4", "K|n|t|1|2|3|4"})
    EXPECT_FALSE(ParseAckRequest(text)) << text;
  EXPECT_TRUE(ParseAckRequest("Q|n"));
}

TEST(RelayPoll, NamesThePollingNode) {
  EXPECT_EQ(ParseRelayPoll(EncodeRelayPoll("n7")), "n7");
  // A poll carries the node and nothing more, so an extra part is refused as firmly as an empty
  // name.
  for (const char* text : {"P", "P|", "P|n|x", "Q|n"}) EXPECT_FALSE(ParseRelayPoll(text)) << text;
}

}  // namespace
}  // namespace switchboard
