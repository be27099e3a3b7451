#include "signalling/cluster/lobby_view.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <utility>

namespace switchboard {
namespace {

OutputLine L(std::string text) { return {OutputLine::log, std::move(text)}; }
OutputLine P(std::string text) { return {OutputLine::progress, std::move(text)}; }

LobbyEvent Join(std::int64_t seq, std::int64_t id, std::string node, std::string token,
                std::int64_t open = -1, std::int64_t size = 0) {
  LobbyEvent e;
  e.kind = LobbyEvent::join;
  e.seq = seq;
  e.id = id;
  e.node = std::move(node);
  e.token = std::move(token);
  e.open = open;
  e.size = size;
  return e;
}

LobbyEvent Release(std::int64_t seq, std::int64_t id, std::string releaser) {
  LobbyEvent e;
  e.kind = LobbyEvent::release;
  e.seq = seq;
  e.id = id;
  e.releaser = std::move(releaser);
  return e;
}

LobbyEvent Move(std::int64_t seq, std::int64_t old_id, std::string node, std::string token,
                std::string releaser) {
  LobbyEvent e = Join(seq, old_id, std::move(node), std::move(token));
  e.kind = LobbyEvent::move;
  e.releaser = std::move(releaser);
  return e;
}

LobbyEvent Hold(std::int64_t seq, std::int64_t id, std::string node, std::string token) {
  LobbyEvent e = Join(seq, id, std::move(node), std::move(token));
  e.kind = LobbyEvent::hold;
  return e;
}

// What a delivery says, compactly: "token:type id/payload".
std::vector<std::string> Said(const ViewEffects& effects) {
  std::vector<std::string> out;
  for (const Delivery& d : effects.deliveries) {
    out.push_back(d.token + ":" + d.msg.type + " " + std::to_string(d.msg.id) + "/" +
                  std::string(d.msg.payload.json()) + (d.even_if_closed ? "" : "?"));
  }
  return out;
}

// Node "a" holds 1 (token t1) and 3 (t3); node "b" holds 2 (u2).
LobbyView ThreeHolders() {
  LobbyView view;
  view.Reset("a", 10, {{1, {"a", "t1"}}, {2, {"b", "u2"}}, {3, {"a", "t3"}}});
  return view;
}

TEST(LobbyView, EachEventGivesThisNodesShare) {
  const struct {
    const char* name;
    LobbyEvent event;
    std::vector<OutputLine> lines;
    std::vector<std::string> said;  // "?" marks messages for open connections only
  } cases[] = {
      {"a join here: lines, I, N of every other id, N to the local others",
       Join(11, 4, "a", "t4", 3, 3),
       {P("finding id"), L("id 1 exists, wspeers connected: 3, webrtcpeers: 3\n"),
        P("peer exists 2"), P("peer exists 3"), P("free id 4"), L("registering peer 4")},
       {"t4:I 4/\"4\"", "t4:N 0/\"1\"", "t4:N 0/\"2\"", "t4:N 0/\"3\"", "t1:N 0/\"4\"?",
        "t3:N 0/\"4\"?"}},
      {"a join elsewhere: only N to the local holders",
       Join(11, 4, "b", "u4", 3, 3),
       {},
       {"t1:N 0/\"4\"?", "t3:N 0/\"4\"?"}},
      {"a release here: its line and D to the local holders",
       Release(11, 2, "a"),
       {L("removed peer:  2")},
       {"t1:D 2/null?", "t3:D 2/null?"}},
      {"a release elsewhere: D only", Release(11, 3, "b"), {}, {"t1:D 3/null?"}},
      {"a move onto id 1 of a holder here",
       Move(11, 3, "a", "t3", "b"),
       {P("finding id"), L("registering peer 1")},
       {"t1:D 3/null?", "t3:I 1/\"1\""}},
      {"the takeover of id 1 by the only open connection",
       Join(11, 1, "a", "t9", 1, 3),
       {P("finding id"), L("id 1 exists, wspeers connected: 1, webrtcpeers: 3\n"),
        L("registering peer 1")},
       {"t9:I 1/\"1\"", "t9:N 0/\"2\"", "t9:N 0/\"3\"", "t3:N 0/\"1\"?"}},
      {"a resumed node holds an id the view had for it: nothing to tell",
       Hold(11, 2, "b", "u2"),
       {},
       {}},
      {"a resumed node holds a free id: N to the local holders",
       Hold(11, 4, "b", "u4"),
       {},
       {"t1:N 0/\"4\"?", "t3:N 0/\"4\"?"}},
      {"a resumed node holds an id the view had for another: D, then N",
       Hold(11, 2, "b", "u9"),
       {},
       {"t1:D 2/null?", "t3:D 2/null?", "t1:N 0/\"2\"?", "t3:N 0/\"2\"?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LobbyView view = ThreeHolders();
    ViewEffects effects;
    ASSERT_EQ(view.Apply(c.event, effects), Applied::ok);
    EXPECT_EQ(effects.lines, c.lines);
    EXPECT_EQ(Said(effects), c.said);
    EXPECT_EQ(view.seq(), 11);
  }
}

TEST(LobbyView, KeepsTheIdsOfEachLocalConnection) {
  LobbyView view = ThreeHolders();
  ViewEffects effects;
  ASSERT_EQ(view.Apply(Join(11, 4, "a", "t1", 3, 3), effects),
            Applied::ok);  // t1 joins a second time
  EXPECT_EQ(view.IdsOf("t1"), (std::vector<std::int64_t>{1, 4}));
  ASSERT_EQ(view.Apply(Move(12, 3, "a", "t3", "a"), effects),
            Applied::ok);  // t1 lost id 1 meanwhile? no:
  // a move happens only when id 1 was free; here the view is told so and follows.
  EXPECT_EQ(view.Find(1)->token, "t3");
  EXPECT_EQ(view.IdsOf("t1"), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(view.IdsOf("t3"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(view.Find(3), nullptr);
  ASSERT_EQ(view.Apply(Join(13, 1, "b", "u9", 1, 3), effects),
            Applied::ok);  // taken over elsewhere
  EXPECT_TRUE(view.IdsOf("t3").empty());
  EXPECT_EQ(view.Find(1)->node, "b");
}

// What a relay from another node is stamped with: the lowest id its sender's
// connection holds at that point of the stream, none once it is released.
TEST(LobbyView, KnowsEveryNodesHoldersByConnection) {
  LobbyView view = ThreeHolders();
  ViewEffects effects;
  EXPECT_EQ(view.LowestIdOfHolder("b|u2"), 2);
  EXPECT_EQ(view.LowestIdOfHolder("a|t3"), 3);
  EXPECT_EQ(view.LowestIdOfHolder("a|u2"), std::nullopt);
  ASSERT_EQ(view.Apply(Release(11, 1, "a"), effects), Applied::ok);
  ASSERT_EQ(view.Apply(Move(12, 2, "b", "u2", "a"), effects), Applied::ok);  // u2: 2 -> 1
  EXPECT_EQ(view.LowestIdOfHolder("b|u2"), 1);
  ASSERT_EQ(view.Apply(Join(13, 2, "c", "v2", 2, 2), effects), Applied::ok);  // a newcomer gets 2
  EXPECT_EQ(view.LowestIdOfHolder("c|v2"), 2);
  EXPECT_EQ(view.LowestIdOfHolder("b|u2"), 1);
  EXPECT_TRUE(view.HoldsIds("b"));
  ASSERT_EQ(view.Apply(Release(14, 1, "c"), effects), Applied::ok);  // b reaped
  EXPECT_EQ(view.LowestIdOfHolder("b|u2"), std::nullopt);
  EXPECT_FALSE(view.HoldsIds("b"));
  EXPECT_TRUE(view.HoldsIds("a"));
}

TEST(LobbyView, AppliesEventsStrictlyInOrder) {
  LobbyView view = ThreeHolders();
  ViewEffects effects;
  // Published before the snapshot, arriving after it: ignored.
  EXPECT_EQ(view.Apply(Release(9, 2, "b"), effects), Applied::stale);
  EXPECT_EQ(view.Apply(Join(10, 4, "b", "u4"), effects), Applied::stale);
  EXPECT_NE(view.Find(2), nullptr);
  EXPECT_EQ(view.Apply(Release(12, 2, "b"), effects), Applied::missed);  // 11 is missing
  EXPECT_NE(view.Find(2), nullptr);
  EXPECT_TRUE(effects.deliveries.empty());
  EXPECT_EQ(view.seq(), 10);
}

// Once an event past the snapshot has been applied, nothing published
// before it can come any more: a number not above the last applied means
// the lobby's numbers went back, and the view changes nothing.
TEST(LobbyView, TellsNumbersThatWentBack) {
  for (std::int64_t back : {1, 5, 10, 11}) {
    SCOPED_TRACE(back);
    LobbyView view = ThreeHolders();
    ViewEffects effects;
    ASSERT_EQ(view.Apply(Release(11, 3, "a"), effects), Applied::ok);
    effects = {};
    EXPECT_EQ(view.Apply(Join(back, 3, "b", "u3", 2, 2), effects), Applied::rolled_back);
    EXPECT_TRUE(effects.deliveries.empty());
    EXPECT_TRUE(effects.lines.empty());
    EXPECT_EQ(view.Find(3), nullptr);
    EXPECT_EQ(view.seq(), 11);
    EXPECT_EQ(view.snapshot_seq(), 10);
  }
  // A new snapshot starts the count over.
  LobbyView view = ThreeHolders();
  ViewEffects effects;
  ASSERT_EQ(view.Apply(Release(11, 3, "a"), effects), Applied::ok);
  view.Reset("a", 2, {});
  EXPECT_EQ(view.Apply(Join(2, 1, "b", "u1"), effects), Applied::stale);
  EXPECT_EQ(view.Apply(Join(3, 1, "b", "u1"), effects), Applied::ok);
}

// Three nodes apply one stream of joins and releases, as Redis orders them:
// every pair of holders hears of each other exactly once, whichever nodes
// they are on, and every release reaches every holder left.
TEST(LobbyView, EveryPairHearsOfEachOtherOnceAcrossNodes) {
  const std::vector<std::string> nodes{"a", "b", "c"};
  std::map<std::string, LobbyView> views;
  for (const std::string& n : nodes) views[n].Reset(n, 0, {});
  std::mt19937 random(7);
  std::map<std::int64_t, std::string> table;  // id -> token, as the scripts keep it
  std::map<std::string, std::string> node_of;
  std::map<std::pair<std::string, std::string>, int> told;  // (recipient, about id's token)
  std::map<std::string, int> departures;
  std::int64_t seq = 0;
  for (int step = 0; step < 300; ++step) {
    LobbyEvent event;
    if (table.size() > 2 && random() % 4 == 0) {
      auto victim = std::next(table.begin(), 1 + random() % (table.size() - 1));  // never id 1
      event = Release(++seq, victim->first, node_of[victim->second]);
      table.erase(victim);
    } else {
      std::int64_t id = 1;
      while (table.contains(id)) ++id;
      const std::string token = "t" + std::to_string(step);
      node_of[token] = nodes[random() % 3];
      event = Join(++seq, id, node_of[token], token, table.empty() ? -1 : 2,
                   static_cast<std::int64_t>(table.size()));
      table[id] = token;
    }
    for (auto& [n, view] : views) {
      ViewEffects effects;
      ASSERT_EQ(view.Apply(event, effects), Applied::ok);
      for (const Delivery& d : effects.deliveries) {
        EXPECT_EQ(node_of[d.token], n) << "a message for another node's connection";
        if (d.msg.type == "N") {
          const std::int64_t about = std::stoll(std::string(d.msg.payload.json()).substr(1));
          ++told[{d.token, table.at(about)}];
        }
        if (d.msg.type == "D") ++departures[d.token];
      }
    }
  }
  std::set<std::string> everyone;
  for (const auto& [token, node] : node_of) everyone.insert(token);
  for (const auto& [pair, times] : told) EXPECT_EQ(times, 1) << pair.first << " of " << pair.second;
  for (const auto& [id, token] : table) {
    for (const auto& [other_id, other] : table) {
      if (other == token) continue;
      EXPECT_EQ((told[{token, other}]), 1) << token << " never heard of " << other;
    }
  }
  EXPECT_FALSE(departures.empty());
}

}  // namespace
}  // namespace switchboard

namespace switchboard {
namespace {

// A named room's events name the event before them, and its numbers start
// again, higher, after the room was empty: events from before the snapshot
// (even of an earlier life of the room) are stale, a break in the chain is
// a miss, and a new life is taken only by a view whose table is empty.
TEST(RoomView, FollowsTheChainOfARoomsEvents) {
  auto chained = [](LobbyEvent e, std::int64_t prev) {
    e.prev = prev;
    return e;
  };
  LobbyView view;
  ViewEffects effects;
  // The snapshot: taken in the join numbered 1001, the room's last event then 900.
  view.ResetRoom("a", "red", 1000, 900, {{1, Holder{"b", "t1"}}});
  EXPECT_EQ(view.Apply(chained(Release(870, 2, "b"), 860), effects), Applied::stale);
  EXPECT_EQ(view.Apply(chained(Join(1001, 2, "a", "t2", 2, 1), 900), effects), Applied::ok);
  EXPECT_EQ(effects.lines.back(), L("room \"red\": registering peer 2"));
  EXPECT_EQ(view.Apply(chained(Release(1003, 1, "b"), 1002), effects), Applied::missed);
  EXPECT_EQ(view.Apply(chained(Release(1002, 1, "b"), 1001), effects), Applied::ok);
  // The room starts again from empty only when the view's table is empty.
  EXPECT_EQ(view.Apply(chained(Join(5000, 1, "b", "t3"), 0), effects), Applied::missed);
  effects = {};
  EXPECT_EQ(view.Apply(chained(Release(1003, 2, "a"), 1002), effects), Applied::ok);
  EXPECT_EQ(effects.lines, std::vector<OutputLine>{L("room \"red\": removed peer:  2")});
  EXPECT_EQ(view.Apply(chained(Join(5000, 1, "b", "t3"), 0), effects), Applied::ok);
  EXPECT_EQ(view.Apply(chained(Release(4000, 1, "b"), 3999), effects), Applied::rolled_back);
}

TEST(RoomView, ReadsARoomsEventsWithTheNumberBefore) {
  std::optional<LobbyEvent> join = ParseRoomEvent("J|1700000000000001|2|a|t|2|1|1700000000000000");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->seq, 1700000000000001);
  EXPECT_EQ(join->size, 1);
  EXPECT_EQ(join->prev, 1700000000000000);
  EXPECT_EQ(ParseRoomEvent("D|7|2|a|0")->prev, 0);
  EXPECT_FALSE(ParseRoomEvent("D|7|2|a"));  // no number before: a default room's event
  EXPECT_FALSE(ParseRoomEvent("D|7|2|a|x"));
  EXPECT_EQ(ParseLobbyEvent("D|7|2|a")->prev, -1);
}

}  // namespace
}  // namespace switchboard
