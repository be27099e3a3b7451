#include "signalling/cluster/shard_of.hpp"

#include <gtest/gtest.h>

#include <string>

namespace switchboard {
namespace {

TEST(ShardOf, HashesAsPublished) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Values of an independent implementation of the same two functions.
  EXPECT_EQ(JumpConsistentHash(0, 1000), 0u);
  EXPECT_EQ(JumpConsistentHash(1, 1000), 549u);
  EXPECT_EQ(JumpConsistentHash(0xdeadbeef, 1000), 285u);
  EXPECT_EQ(JumpConsistentHash(~0ULL, 1000), 313u);
  EXPECT_EQ(ShardOf("default", 3), 2u);
  EXPECT_EQ(ShardOf("a", 2), 1u);
  EXPECT_EQ(ShardOf("anything", 1), 0u);
}

// A shard added at the end takes about 1/n of the rooms, and no room moves
// between the shards that were there.
TEST(ShardOf, AddingAShardMovesOnlyTheRoomsItTakes) {
  constexpr int kRooms = 20000;
  for (std::size_t shards = 1; shards < 6; ++shards) {
    int moved = 0;
    for (int i = 0; i < kRooms; ++i) {
      const std::string room = "room-" + std::to_string(i);
      const std::size_t before = ShardOf(room, shards), after = ShardOf(room, shards + 1);
      if (after == before) continue;
      EXPECT_EQ(after, shards) << room;
      ++moved;
    }
    const double expected = static_cast<double>(kRooms) / static_cast<double>(shards + 1);
    EXPECT_NEAR(moved, expected, expected * 0.1) << shards << " shards";
  }
}

}  // namespace
}  // namespace switchboard
