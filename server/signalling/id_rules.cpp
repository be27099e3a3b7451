#include "signalling/id_rules.hpp"

#include <stdexcept>
#include <utility>

#include "common/log.hpp"

namespace switchboard {
namespace {

// The lowest id from 2 up that the table does not hold.
std::int64_t LowestFreeAbove1(const IdTable& table) {
  const auto last = static_cast<std::int64_t>(table.size()) + 1;
  for (std::int64_t i = 2; i <= last; ++i) {
    if (!table.contains(i)) return i;
  }
  throw std::logic_error("no free id within the table's size");  // id 1 is one of the entries
}

}  // namespace

std::vector<OutputLine> ChoiceLines(std::optional<std::size_t> open, std::size_t size,
                                    std::int64_t id) {
  std::vector<OutputLine> lines{{OutputLine::progress, "finding id"}};
  if (open) {
    lines.push_back({OutputLine::log, "id 1 exists, wspeers connected: " + std::to_string(*open) +
                                          ", webrtcpeers: " + std::to_string(size) + "\n"});
    if (*open >= 2) {
      for (std::int64_t i = 2; i < id; ++i)
        lines.push_back({OutputLine::progress, "peer exists " + std::to_string(i)});
      lines.push_back({OutputLine::progress, "free id " + std::to_string(id)});
    }
  }
  lines.push_back({OutputLine::log, "registering peer " + std::to_string(id)});
  return lines;
}

IdChoice ChooseId(const IdTable& table, const std::function<std::size_t()>& open_connections) {
  IdChoice choice;
  std::optional<std::size_t> open;
  if (table.contains(1)) {
    open = open_connections();
    if (*open >= 2) choice.id = LowestFreeAbove1(table);
  }
  choice.lines = ChoiceLines(open, table.size(), choice.id);
  return choice;
}

OutputLine ReleasedLine(std::int64_t id) {
  return {OutputLine::log, "removed peer:  " + std::to_string(id)};
}

// A run of progress lines goes out in one call: the same bytes, one append.
void WriteLines(const std::vector<OutputLine>& lines) {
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
    if (progress) Progress(*std::exchange(progress, std::nullopt));
    Log(line.text);
  }
  if (progress) Progress(*progress);
}

Error RoomForAnotherId(const Peer& peer, std::size_t held, std::size_t max_ids) {
  if (held < max_ids) return {};
  return Error::Make("join refused: \"" + peer.uuid_text() + "\" already holds " +
                     std::to_string(held) + " network ids");
}

Envelope IdMessage(std::int64_t id) { return Envelope{"I", id, json::Value(std::to_string(id))}; }
Envelope Notification(std::int64_t id) { return Envelope{"N", 0, json::Value(std::to_string(id))}; }
Envelope Departure(std::int64_t id) { return Envelope{"D", id, json::Value()}; }

}  // namespace switchboard
