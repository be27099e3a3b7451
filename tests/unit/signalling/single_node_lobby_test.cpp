/*
 * Checks which id a joining connection is given and that closed peers are released in batches.
 * ChooseId needs only a table of ids and a callable that counts open connections, so its tests use
 * null entries and fixed counts. The housekeeping test runs a real lobby over a removal queue,
 * with an io_context that the test itself drives one handler at a time, so it can see what runs
 * between two batches.
 */
#include "signalling/single_node_lobby.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <initializer_list>
#include <optional>

#include "endpoint/endpoint.hpp"
#include "endpoint/websocket/stream.hpp"
#include "signalling/id_rules.hpp"

namespace switchboard {
namespace {

// A table holding the given ids; the choice looks at ids only, so no connection is needed.
IdTable Holding(std::initializer_list<std::int64_t> ids) {
  IdTable table;
  for (std::int64_t id : ids) table.emplace(id, nullptr);
  return table;
}

// The kind is compared along with the text, so a line sent to the wrong output fails a case.
OutputLine L(std::string text) { return {OutputLine::log, std::move(text)}; }
OutputLine P(std::string text) { return {OutputLine::progress, std::move(text)}; }

struct ChoiceCase {
  const char* name;
  IdTable table;
  std::optional<std::size_t> open;  // none: the count must not be asked for
  std::int64_t id;
  std::vector<OutputLine> lines;
};

// A free id 1 is given at once. If it is held, a count of at most one open connection takes it
// over; otherwise the search goes up from 2. With {1, 2, 4} held and 5 open, 2 is reported as
// existing and 3 is given, while "webrtcpeers: 3" is the table's size.
TEST(ChooseId, FollowsTheRulesAndWritesTheirLines) {
  const ChoiceCase cases[] = {
      {"first join ever", Holding({}), std::nullopt, 1, {P("finding id"), L("registering peer 1")}},
      {"id 1 free while others are held",
       Holding({2, 3}),
       std::nullopt,
       1,
       {P("finding id"), L("registering peer 1")}},
      {"second joiner",
       Holding({1}),
       2,
       2,
       {P("finding id"), L("id 1 exists, wspeers connected: 2, webrtcpeers: 1\n"), P("free id 2"),
        L("registering peer 2")}},
      {"a released id is reused lowest-first",
       Holding({1, 3}),
       2,
       2,
       {P("finding id"), L("id 1 exists, wspeers connected: 2, webrtcpeers: 2\n"), P("free id 2"),
        L("registering peer 2")}},
      {"held ids are skipped",
       Holding({1, 2, 4}),
       5,
       3,
       {P("finding id"), L("id 1 exists, wspeers connected: 5, webrtcpeers: 3\n"),
        P("peer exists 2"), P("free id 3"), L("registering peer 3")}},
      {"a full range ends one past the table's size",
       Holding({1, 2, 3}),
       4,
       4,
       {P("finding id"), L("id 1 exists, wspeers connected: 4, webrtcpeers: 3\n"),
        P("peer exists 2"), P("peer exists 3"), P("free id 4"), L("registering peer 4")}},
      {"the only open connection takes id 1 over",
       Holding({1, 2}),
       1,
       1,
       {P("finding id"), L("id 1 exists, wspeers connected: 1, webrtcpeers: 2\n"),
        L("registering peer 1")}},
      {"no open connection counted yet",
       Holding({1}),
       0,
       1,
       {P("finding id"), L("id 1 exists, wspeers connected: 0, webrtcpeers: 1\n"),
        L("registering peer 1")}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    IdChoice choice = ChooseId(c.table, [&] {
      ++asked;
      // The 0 only satisfies the return type when no count is expected; such a call is caught by
      // the check on asked.
      return c.open.value_or(0);
    });
    EXPECT_EQ(choice.id, c.id);
    EXPECT_EQ(choice.lines, c.lines);
    EXPECT_EQ(asked, c.open ? 1 : 0);
  }
}

// Whatever the holes, the choice is the lowest free id above 1 and never one the table holds.
TEST(ChooseId, PicksTheLowestHoleOfAnyTable) {
  // Bit k of the mask stands for id k + 2, which covers all 256 ways to hold ids 2 to 9. Mask 5
  // holds 2 and 4 besides 1, so 3 is expected; mask 255 holds them all, so 10 is.
  for (unsigned mask = 0; mask < (1u << 8); ++mask) {
    IdTable table = Holding({1});
    for (std::int64_t id = 2; id < 10; ++id) {
      if (mask & (1u << (id - 2))) table.emplace(id, nullptr);
    }
    std::int64_t lowest = 2;
    while (table.contains(lowest)) ++lowest;
    // Three open connections rule out the takeover of id 1, which would otherwise hide the search.
    IdChoice choice = ChooseId(table, [] { return std::size_t{3}; });
    EXPECT_EQ(choice.id, lowest) << "mask " << mask;
  }
}

// A wave of closes fills the removal queue at once: housekeeping releases a
// batch, then lets the core's other work run before the next.
TEST(Housekeeping, TakesTurnsWithTheCoresOtherWork) {
  // Declared first so that it is destroyed last, after the objects that use its executor.
  asio::io_context io;
  Limits limits;
  auto removals =
      std::make_shared<ClosedPeerQueue>(io.get_executor(), limits.removal_queue_capacity);
  Endpoint endpoint(removals, limits, io.get_executor());
  SingleNodeLobby lobby(removals, endpoint, io.get_executor(), limits);
  ByteBudget budget(io.get_executor(), limits.max_in_flight_bytes);
  // Nothing runs until io is driven below, so the whole wave is queued before housekeeping takes
  // its first peer.
  asio::co_spawn(io, lobby.Housekeeping(), asio::detached);
  for (std::size_t i = 0; i < 3 * limits.removal_queue_capacity; ++i) {
    // The socket is never opened; the peers only have to exist to be released.
    auto conn = std::make_shared<WebSocketStream<PlainStream>>(
        std::make_unique<PlainStream>(TcpSocket(io)), "", limits);
    removals->PushDetached(std::make_shared<Peer>(std::move(conn), limits, budget));
  }
  // Stays empty until the posted handler has run, which tells "never ran" apart from "ran and
  // found the queue empty".
  std::optional<bool> left_when_others_ran;
  asio::post(io, [&] { left_when_others_ran = !removals->empty(); });
  // Goes on until the probe has run and the queue is drained. A second without a handler makes
  // run_one_for return 0, so a stall ends in the assertions below instead of a hang.
  while ((!left_when_others_ran || !removals->empty()) &&
         io.run_one_for(std::chrono::seconds(1)) > 0) {
  }
  ASSERT_TRUE(left_when_others_ran.has_value());
  EXPECT_TRUE(*left_when_others_ran) << "the whole wave was released in one go";
  EXPECT_TRUE(removals->empty());
  removals->Close();  // housekeeping ends with the queue
  // Lets the coroutine finish while the lobby and endpoint it works with still exist.
  io.run_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace switchboard
