/*
 * Decides on ids and joins, and words the lines and messages that go with them. ChooseId picks the
 * id and has ChoiceLines build the text, but nothing is written until WriteLines gets those lines,
 * so choosing and writing can happen at different moments. The two join checks return an empty
 * Error when the join may go on.
 */
#include "signalling/id_rules.hpp"

#include <stdexcept>
#include <utility>

#include "common/log.hpp"
#include "signalling/room.hpp"

namespace switchboard {
namespace {

// The lowest id from 2 up that the table does not hold.
std::int64_t LowestFreeAbove1(const IdTable& table) {
  // The ids from 2 to size + 1 are as many as the entries, and id 1 takes up one entry, so at
  // least one of them is free. With ids 1, 2 and 4 held, `last` is 4 and 3 is found; with 1, 2 and
  // 3 held, it is 4.
  const auto last = static_cast<std::int64_t>(table.size()) + 1;
  for (std::int64_t i = 2; i <= last; ++i) {
    if (!table.contains(i)) return i;
  }
  throw std::logic_error("no free id within the table's size");  // id 1 is one of the entries
}

}  // namespace

std::vector<OutputLine> ChoiceLines(std::optional<std::size_t> open, std::size_t size,
                                    std::int64_t id, std::string_view room) {
  const std::string in = RoomPrefix(room);
  std::vector<OutputLine> lines{{OutputLine::progress, in + "finding id"}};
  if (open) {
    lines.push_back(
        {OutputLine::log, in + "id 1 exists, wspeers connected: " + std::to_string(*open) +
                              ", webrtcpeers: " + std::to_string(size) + "\n"});
    // Below 2 the joiner takes over id 1 and no search is reported. Otherwise `id` must be the
    // lowest free one, as each id below it is written as existing: for 4, "peer exists" 2 and 3,
    // then "free id 4".
    if (*open >= 2) {
      for (std::int64_t i = 2; i < id; ++i)
        lines.push_back({OutputLine::progress, in + "peer exists " + std::to_string(i)});
      lines.push_back({OutputLine::progress, in + "free id " + std::to_string(id)});
    }
  }
  lines.push_back({OutputLine::log, in + "registering peer " + std::to_string(id)});
  return lines;
}

IdChoice ChooseId(const IdTable& table, const std::function<std::size_t()>& open_connections,
                  std::string_view room) {
  IdChoice choice;
  std::optional<std::size_t> open;
  if (table.contains(1)) {
    open = open_connections();
    // In the other cases the id stays at its default of 1.
    if (*open >= 2) choice.id = LowestFreeAbove1(table);
  }
  choice.lines = ChoiceLines(open, table.size(), choice.id, room);
  return choice;
}

OutputLine ReleasedLine(std::int64_t id, std::string_view room) {
  return {OutputLine::log, RoomPrefix(room) + "removed peer:  " + std::to_string(id)};
}

// A run of progress lines goes out in one call: the same bytes, one append.
void WriteLines(const std::vector<OutputLine>& lines) {
  // Optional rather than an empty string, so that a progress line without text still counts as a
  // line.
  std::optional<std::string> progress;
  for (const OutputLine& line : lines) {
    if (line.stream == OutputLine::progress) {
      if (progress) {
        progress->append("\n").append(line.text);
      } else {
        progress = line.text;
      }
      continue;
    }
    // Pending progress goes out before the log line to keep the order, and the exchange empties it
    // for the next run. Progress a, progress b, log c becomes one call with "a" and "b", then the
    // log of "c".
    if (progress) Progress(*std::exchange(progress, std::nullopt));
    Log(line.text);
  }
  if (progress) Progress(*progress);
}

Error RoomForAnotherId(const Peer& peer, std::size_t held, std::size_t max_ids) {
  // `held` does not count the id being asked for: with a maximum of 4, a connection holding 3
  // passes and one holding 4 is refused.
  if (held < max_ids) return {};
  return Error::Make("join refused: \"" + peer.uuid_text() + "\" already holds " +
                     std::to_string(held) + " network ids");
}

Error RoomTakesMember(std::string_view room, std::size_t members, std::size_t rooms_open,
                      const Limits& limits) {
  if (members >= limits.max_room_members)
    return Error::Make("join refused: room \"" + std::string(room) + "\" holds " +
                       std::to_string(members) + " network ids, as many as a room may");
  // Applies only to a join that would open a room. With 10 rooms open of 10 allowed, a room that
  // has members still takes more.
  if (members == 0 && rooms_open >= limits.max_rooms)
    return Error::Make("join refused: " + std::to_string(rooms_open) +
                       " rooms are open, as many as may be; room \"" + std::string(room) +
                       "\" is not one of them");
  return {};
}

// "I" carries the id both as the message's id and as text in the payload, "N" only in the payload,
// and "D" only as the message's id.
Envelope IdMessage(std::int64_t id) { return Envelope{"I", id, json::Value(std::to_string(id))}; }
Envelope Notification(std::int64_t id) { return Envelope{"N", 0, json::Value(std::to_string(id))}; }
Envelope Departure(std::int64_t id) { return Envelope{"D", id, json::Value()}; }

}  // namespace switchboard
