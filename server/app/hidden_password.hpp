#pragma once
// The process's arguments are readable by every local user (ps,
// /proc/PID/cmdline): once the options are parsed, the password of the
// -redis URL is overwritten in place there, so it stays only in memory.

#include <string_view>

namespace switchboard {

// Overwrites with '*' the password of `url` wherever an argument is `url`
// or ends with "=" + `url`.
void HideRedisPassword(int argc, char** argv, std::string_view url);

}  // namespace switchboard
