#include "signalling/room.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "signalling/id_rules.hpp"

namespace switchboard {
namespace {

struct RoomCase {
  std::string query;
  std::optional<std::string> token_room;
  unsigned status;   // 0: admitted
  std::string room;  // admitted: the room; refused: words the reason holds
};

TEST(ChooseRoom, ParsesTheQueryAndHonoursTheTokensRoom) {
  const std::string longest(64, 'x'), too_long(65, 'x');
  const RoomCase cases[] = {
      // No room named: the default room, as before rooms.
      {"", std::nullopt, 0, "default"},
      {"other=1", std::nullopt, 0, "default"},
      {"roomy=a", std::nullopt, 0, "default"},
      {"room=default", std::nullopt, 0, "default"},
      // Every allowed byte, case kept, among other parameters.
      {"room=Az09._-", std::nullopt, 0, "Az09._-"},
      {"a=1&room=blue&b=2", std::nullopt, 0, "blue"},
      {"room=BLUE", std::nullopt, 0, "BLUE"},
      // Decoded once: %2541 is "%41", not "A".
      {"room=%41b%2d", std::nullopt, 0, "Ab-"},
      {"room=%2541", std::nullopt, 400, "1 to 64 bytes"},
      {"room=" + longest, std::nullopt, 0, longest},
      {"room=" + too_long, std::nullopt, 400, "1 to 64 bytes"},
      // Empty, bad bytes, bad escapes, named twice.
      {"room=", std::nullopt, 400, "1 to 64 bytes"},
      {"room", std::nullopt, 400, "1 to 64 bytes"},
      {"room=a%20b", std::nullopt, 400, "1 to 64 bytes"},
      {"room=a+b", std::nullopt, 400, "1 to 64 bytes"},
      {"room=a/b", std::nullopt, 400, "1 to 64 bytes"},
      {"room=%C3%A9", std::nullopt, 400, "1 to 64 bytes"},
      {"room=%00", std::nullopt, 400, "1 to 64 bytes"},
      {"room=%4", std::nullopt, 400, "two hex digits"},
      {"room=%zz", std::nullopt, 400, "two hex digits"},
      {"room=a&room=a", std::nullopt, 400, "more than once"},
      // A token limited to a room: naming none or the same joins it, another is 403.
      {"", std::string("blue"), 0, "blue"},
      {"room=blue", std::string("blue"), 0, "blue"},
      {"room=%62lue", std::string("blue"), 0, "blue"},
      {"room=red", std::string("blue"), 403, "\"blue\", not \"red\""},
      {"room=default", std::string("blue"), 403, "not \"default\""},
      {"room=Blue", std::string("blue"), 403, "not \"Blue\""},
      {"", std::string("default"), 0, "default"},
      // A bad name is 400 before the token is looked at; a token with a bad room admits nobody.
      {"room=a b", std::string("blue"), 400, "1 to 64 bytes"},
      {"", std::string(""), 403, "token's room"},
      {"room=x", std::string("a b"), 403, "token's room"},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE("query \"" + c.query + "\" token " + c.token_room.value_or("(none)"));
    SessionAdmission chosen = ChooseRoom(c.query, c.token_room);
    EXPECT_EQ(chosen.status, c.status) << chosen.reason;
    if (c.status == 0) {
      EXPECT_EQ(chosen.room, c.room);
      EXPECT_EQ(chosen.reason, "");
    } else {
      EXPECT_NE(chosen.reason.find(c.room), std::string::npos) << chosen.reason;
      EXPECT_EQ(chosen.reason.find('\n'), std::string::npos);
    }
  }
}

TEST(ChooseRoom, FindsTheQueryOfATarget) {
  EXPECT_EQ(QueryOf("/play"), "");
  EXPECT_EQ(QueryOf("/play?room=a"), "room=a");
  EXPECT_EQ(QueryOf("http://h/play?room=a&b"), "room=a&b");
}

// Every line of a step in a named room says which; the default room's are as without rooms.
TEST(RoomLines, NameTheRoomUnlessItIsTheDefault) {
  const std::vector<OutputLine> blue = ChoiceLines(3, 2, 3, "blue");
  const std::vector<OutputLine> expected{
      {OutputLine::progress, "room \"blue\": finding id"},
      {OutputLine::log, "room \"blue\": id 1 exists, wspeers connected: 3, webrtcpeers: 2\n"},
      {OutputLine::progress, "room \"blue\": peer exists 2"},
      {OutputLine::progress, "room \"blue\": free id 3"},
      {OutputLine::log, "room \"blue\": registering peer 3"},
  };
  EXPECT_EQ(blue, expected);
  EXPECT_EQ(ReleasedLine(4, "blue").text, "room \"blue\": removed peer:  4");
  EXPECT_EQ(ChoiceLines(3, 2, 3, "default"), ChoiceLines(3, 2, 3));
  EXPECT_EQ(ReleasedLine(4, "default").text, "removed peer:  4");
}

TEST(RoomTakesMember, BoundsTheRoomAndTheNumberOfRooms) {
  Limits limits;
  limits.max_rooms = 2;
  limits.max_room_members = 3;
  struct Case {
    std::size_t members, rooms_open;
    bool admitted;
  } cases[] = {
      {0, 0, true},   // the first room
      {0, 1, true},   // a second room
      {0, 2, false},  // a third room
      {2, 2, true},   // an open room with room left, however many rooms are open
      {3, 1, false},  // a full room
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.members) + " members, " + std::to_string(c.rooms_open) +
                 " rooms");
    EXPECT_EQ(!RoomTakesMember("r", c.members, c.rooms_open, limits), c.admitted);
  }
}

}  // namespace
}  // namespace switchboard
