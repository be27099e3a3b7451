#pragma once
// The room of a session that names none.

#include <string_view>

namespace switchboard {

inline constexpr std::string_view kDefaultRoom = "default";

}  // namespace switchboard
