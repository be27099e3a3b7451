/*
 * Turns the '|'-separated texts of the lobby's channels into structs, and relay records back into
 * text. Both parsers split with Fields, check the field count and the numbers, and give nullopt
 * for text that doesn't fit. The results hold copies, so the input may go away afterwards.
 */
#include "main/cluster/events.hpp"

#include <charconv>
#include <vector>

namespace switchboard {
namespace {

// Splits off at most `fields` fields; the last takes the rest of the text.
std::vector<std::string_view> Fields(std::string_view text, std::size_t fields) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < fields) {
    const auto bar = text.find('|');
    if (bar == std::string_view::npos) break;
    out.push_back(text.substr(0, bar));
    text.remove_prefix(bar + 1);
  }
  out.push_back(text);
  return out;
}

// The whole field must be a number that fits 64 bits: "12x" stops before the end and fails, as do
// "" and "+1", while "-1" passes.
bool Number(std::string_view text, std::int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<LobbyEvent> ParseLobbyEvent(std::string_view text) {
  const auto f = Fields(text, 7);
  LobbyEvent e;
  if (f.size() < 4 || f[0].size() != 1 || !Number(f[1], e.seq) || !Number(f[2], e.id))
    return std::nullopt;
  switch (f[0][0]) {
    case 'J':
      // A surplus bar ends up in the seventh field, where Number refuses it: "J|5|2|n|t|3|4|9"
      // leaves "4|9" there.
      if (f.size() != 7 || !Number(f[5], e.open) || !Number(f[6], e.size)) return std::nullopt;
      e.kind = LobbyEvent::join;
      e.node = f[3];
      e.token = f[4];
      return e;
    case 'D':
      if (f.size() != 4) return std::nullopt;
      e.kind = LobbyEvent::release;
      e.releaser = f[3];
      return e;
    case 'M':
      if (f.size() != 6) return std::nullopt;
      e.kind = LobbyEvent::move;
      e.node = f[3];
      e.token = f[4];
      e.releaser = f[5];
      return e;
    default:
      return std::nullopt;
  }
}

std::string EncodeRelay(const RelayRecord& record) {
  return std::string(1, record.type) + "|" + std::to_string(record.target) + "|" +
         std::to_string(record.sender) + "|" + record.payload;
}

std::optional<RelayRecord> ParseRelay(std::string_view text) {
  // Stopping at four fields keeps bars in the payload: O|5|1|"x|y" gives target 5, sender 1 and
  // the payload "x|y".
  const auto f = Fields(text, 4);
  RelayRecord r;
  if (f.size() != 4 || f[0].size() != 1 || !Number(f[1], r.target) || !Number(f[2], r.sender))
    return std::nullopt;
  r.type = f[0][0];
  if (r.type != 'O' && r.type != 'A' && r.type != 'C') return std::nullopt;
  r.payload = f[3];
  return r;
}

}  // namespace switchboard
