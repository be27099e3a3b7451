/*
 * Turns a request target's query into the room a session joins, or into a refusal with a status
 * and a reason. QueryOf cuts out the query; ChooseRoom then finds the room parameter, decodes it
 * and checks it with ValidRoomName, and puts the token's room through the same check before
 * comparing the two. Nothing is kept between calls.
 */
#include "signalling/room.hpp"

#include "common/hex.hpp"

namespace switchboard {
namespace {

bool RoomNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Percent-decodes once; none for a '%' without two hexadecimal digits.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Stops before reading past the end: in "a%4" the '%' is at 1 and the size is 3, so 1 + 2 >= 3
    // refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigitValue(text[i + 1]), lo = HexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The decoded byte is not looked at again, so "%2541" becomes "%41", which the name rule then
    // refuses for its '%'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

SessionAdmission Refused(unsigned status, std::string reason) {
  SessionAdmission refused;
  refused.status = status;
  refused.reason = std::move(reason);
  return refused;
}

SessionAdmission Admitted(std::string room) {
  SessionAdmission admitted;
  admitted.room = std::move(room);
  return admitted;
}

const char kNameRule[] = "1 to 64 bytes of A-Z a-z 0-9 . _ -";

}  // namespace

bool ValidRoomName(std::string_view name) {
  if (name.empty() || name.size() > kMaxRoomNameBytes) return false;
  for (char c : name) {
    if (!RoomNameByte(c)) return false;
  }
  return true;
}

std::string_view QueryOf(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

SessionAdmission ChooseRoom(std::string_view query, const std::optional<std::string>& token_room) {
  std::optional<std::string_view> named;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t eq = item.find('=');
    // Without '=' the whole item is the key, so a bare "room" names an empty room and is refused
    // with 400, not taken as the default. The key is compared undecoded.
    if (item.substr(0, eq) == "room") {
      if (named) return Refused(400, "bad room: the query names a room more than once");
      named = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  std::optional<std::string> room;
  if (named) {
    room = PercentDecoded(*named);
    if (!room)
      return Refused(400, "bad room: a '%' in the room's name is not followed by two hex digits");
    if (!ValidRoomName(*room))
      return Refused(400, std::string("bad room: a room's name is ") + kNameRule);
  }
  if (!token_room) return Admitted(room ? std::move(*room) : std::string(kDefaultRoom));
  // Checked even when the query names no room, so a malformed name from a token never reaches
  // Admitted.
  if (!ValidRoomName(*token_room))
    return Refused(403, std::string("forbidden: the token's room is not ") + kNameRule);
  if (room && *room != *token_room)
    return Refused(
        403, "forbidden: the token is for room \"" + *token_room + "\", not \"" + *room + "\"");
  return Admitted(*token_room);
}

std::string RoomPrefix(std::string_view room) {
  if (room == kDefaultRoom) return {};
  return "room \"" + std::string(room) + "\": ";
}

}  // namespace switchboard
