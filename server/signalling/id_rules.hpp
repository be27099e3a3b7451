#pragma once
// The lobby's rules that do not depend on where the id table lives: the id a
// join is given, the lines each step writes, and the messages that tell
// clients of ids. Both lobbies, one process's and the one shared through
// Redis, write their steps with these.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/limits.hpp"
#include "endpoint/default_room.hpp"
#include "endpoint/endpoint.hpp"

namespace switchboard {

// The id table of one process: each network id handed out and the connection holding it.
using IdTable = std::map<std::int64_t, std::shared_ptr<Peer>>;

// One line a lobby step writes, on the log or as a progress line.
struct OutputLine {
  enum Stream { log, progress };
  Stream stream;
  std::string text;
  friend bool operator==(const OutputLine&, const OutputLine&) = default;
};

// The id a join is given and the lines written on the way to it.
struct IdChoice {
  std::int64_t id = 1;
  std::vector<OutputLine> lines;
};

// Id 1 if it is free, or if at most one connection is open (the joiner then
// takes id 1 over); otherwise the lowest id from 2 up that the table does not
// hold, which is at most the table's size plus 1. `open_connections` is asked
// only when id 1 is held. The table is one room's; each line names the room
// unless it is the default.
IdChoice ChooseId(const IdTable& table, const std::function<std::size_t()>& open_connections,
                  std::string_view room = kDefaultRoom);

// The lines of a choice already made: `open` is the count of open
// connections taken when id 1 was held (none: it was free), `size` the
// table's size then, `id` the id given.
std::vector<OutputLine> ChoiceLines(std::optional<std::size_t> open, std::size_t size,
                                    std::int64_t id, std::string_view room = kDefaultRoom);

// The line of a released id.
OutputLine ReleasedLine(std::int64_t id, std::string_view room = kDefaultRoom);

// Writes the lines in order, each on its stream.
void WriteLines(const std::vector<OutputLine>& lines);

// A connection may hold this many ids at most: every "J" registers it again.
Error RoomForAnotherId(const Peer& peer, std::size_t held, std::size_t max_ids);

// A join into `room` may add a member: the room holds fewer than
// max_room_members ids, and one that has none yet (`members` 0) would be no
// more than max_rooms open.
Error RoomTakesMember(std::string_view room, std::size_t members, std::size_t rooms_open,
                      const Limits& limits);

// "I": the client's new id; "N": another client's id; "D": a released id.
Envelope IdMessage(std::int64_t id);
Envelope Notification(std::int64_t id);
Envelope Departure(std::int64_t id);

}  // namespace switchboard
