#include "signalling/room_directory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/counters.hpp"

namespace switchboard {
namespace {

// The directory looks at whether a table is empty, never at its connections.
void HoldOneId(Room& room) { room.table.emplace(1, nullptr); }
void ReleaseAll(Room* room) {
  if (room) room->table.clear();
}

// Rooms opened at once on several threads, over many shards: the node-wide
// count alone decides, so exactly max_rooms open and the others are refused.
TEST(RoomDirectory, CountsRoomsOverEveryShard) {
  RoomDirectory rooms;
  const std::int64_t open_before = ProcessCounters().Sum(Metric::rooms_open);
  constexpr std::size_t kMax = 50, kThreads = 8, kEach = 40;
  std::atomic<std::size_t> opened{0}, refused{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kEach; ++i) {
        std::size_t seen = 0;
        switch (rooms.Open("r" + std::to_string(t * kEach + i), kMax, HoldOneId, seen)) {
          case RoomDirectory::Opening::opened:
            ++opened;
            break;
          case RoomDirectory::Opening::too_many:
            EXPECT_EQ(seen, kMax);
            ++refused;
            break;
          case RoomDirectory::Opening::already_open:
            ADD_FAILURE() << "every name is opened once";
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(opened, kMax);
  EXPECT_EQ(refused, kThreads * kEach - kMax);
  EXPECT_EQ(rooms.OpenCount(), kMax);
  EXPECT_EQ(ProcessCounters().Sum(Metric::rooms_open) - open_before,
            static_cast<std::int64_t>(kMax));

  for (std::size_t n = 0; n < kThreads * kEach; ++n)
    rooms.Change("r" + std::to_string(n), ReleaseAll);
  EXPECT_EQ(rooms.OpenCount(), 0u);
  EXPECT_EQ(ProcessCounters().Sum(Metric::rooms_open), open_before);
}

// One room opened and emptied over and over while others look it up: a room
// found, locked and not marked closed always holds an id, and an emptied
// room leaves nothing behind.
TEST(RoomDirectory, AnEmptiedRoomIsClosedInTheSameStep) {
  RoomDirectory rooms;
  std::atomic<std::size_t> seen_open{0};
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (seen_open < 1000) {
      std::size_t seen = 0;
      rooms.Open("a", 10, HoldOneId, seen);
      rooms.Change("a", ReleaseAll);
    }
    done = true;
  });
  while (!done) {
    std::shared_ptr<Room> room = rooms.Find("a");
    if (!room) continue;
    std::shared_lock lock(room->mutex);
    if (room->closed) continue;
    EXPECT_FALSE(room->table.empty());
    ++seen_open;
  }
  churn.join();
  EXPECT_EQ(rooms.Find("a"), nullptr);
  EXPECT_EQ(rooms.OpenCount(), 0u);

  std::size_t seen = 0;
  ASSERT_EQ(rooms.Open("a", 10, HoldOneId, seen), RoomDirectory::Opening::opened);
  EXPECT_EQ(rooms.Open("a", 10, HoldOneId, seen), RoomDirectory::Opening::already_open);
  std::shared_ptr<Room> kept = rooms.Find("a");
  rooms.Change("a", ReleaseAll);
  EXPECT_TRUE(kept->closed);
  EXPECT_EQ(rooms.Open(
                "a", 10, [](Room&) {}, seen),
            RoomDirectory::Opening::opened)
      << "a room opened by a step that registers nothing is closed by it";
  EXPECT_EQ(rooms.OpenCount(), 0u);
}

}  // namespace
}  // namespace switchboard
