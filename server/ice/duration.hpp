#pragma once
// Durations written as on the command line: whole numbers of hours, minutes
// and seconds, each unit at most once and in that order ("90s", "45m",
// "2h30m", "1h0m30s").

#include <chrono>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace switchboard {

// The longest duration accepted, 2562047h47m16s (what a signed 64-bit count
// of nanoseconds holds), so that any point in time it is added to stays
// representable.
inline constexpr std::chrono::seconds kMaxDuration{9'223'372'036};

// The duration, or why the text is not one: empty, a sign, a fraction, a
// number without a unit or a unit without a number, a unit other than h, m
// and s, units repeated or out of order, or longer than kMaxDuration.
std::variant<std::chrono::seconds, Error> ParseDuration(std::string_view text);

}  // namespace switchboard
