#pragma once
// Rooms: each a lobby of its own, named by the client when it connects
// (`/play?room=NAME`). A session that names none is in the default room and
// sees the lobby as it always was.

#include <optional>
#include <string>
#include <string_view>

#include "endpoint/admission.hpp"

namespace switchboard {

// Longest room name, in bytes.
inline constexpr std::size_t kMaxRoomNameBytes = 64;

// True for 1 to 64 bytes of A-Z a-z 0-9 . _ - (case counts).
bool ValidRoomName(std::string_view name);

// The room a request's session joins. `query` is the target's query as sent
// (without the '?'); its `room` parameter is percent-decoded once and must
// then be a valid name, else 400. None means the default room. `token_room`
// is the room a join token is limited to, when it has one: the session joins
// that room, and naming any other (the default included) is answered 403.
SessionAdmission ChooseRoom(std::string_view query, const std::optional<std::string>& token_room);

// The query of a request target ("/play?room=a" gives "room=a").
std::string_view QueryOf(std::string_view target);

// What a line about an id starts with in a room other than the default: `room "NAME": `.
std::string RoomPrefix(std::string_view room);

}  // namespace switchboard
