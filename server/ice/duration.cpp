/*
 * Turns a duration text into seconds in one left-to-right pass: each turn of the loop reads digits
 * and then one unit letter, checks both against the units and time already taken, and stops at the
 * first error.
 */
#include "ice/duration.hpp"

#include <cstdint>
#include <string>

namespace switchboard {

std::variant<std::chrono::seconds, Error> ParseDuration(std::string_view text) {
  auto fail = [text](std::string_view why) {
    return Error::Make("duration \"" + std::string(text) + "\": " + std::string(why));
  };
  if (text.empty()) return Error::Make("empty duration");
  if (text.front() == '-' || text.front() == '+') return fail("no sign allowed");

  struct Unit {
    char name;
    std::int64_t seconds;
  };
  static constexpr Unit kUnits[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
  constexpr std::int64_t kMax = kMaxDuration.count();

  std::int64_t total = 0;
  std::size_t next_unit = 0;  // units before this one have been used
  std::size_t i = 0;
  while (i < text.size()) {
    std::int64_t number = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      // Past kMax the text is too long whatever its unit: stop counting there.
      number = number > kMax / 10 ? kMax + 1 : number * 10 + (text[i] - '0');
    }
    if (i < text.size() && text[i] == '.') return fail("whole numbers only");
    // The loop condition guarantees a character at i here, so text[i] can be read for the message.
    if (digits == 0) {
      if (std::string_view("hms").find(text[i]) == std::string_view::npos) {
        return fail("unexpected \"" + std::string(1, text[i]) + "\"");
      }
      return fail("a unit without a number");
    }
    if (i == text.size()) return fail("a number without a unit (h, m or s)");
    const char name = text[i++];
    std::size_t u = 0;
    while (u < std::size(kUnits) && kUnits[u].name != name) ++u;
    if (u == std::size(kUnits)) {
      return fail("unknown unit \"" + std::string(1, name) + "\" (h, m or s)");
    }
    // 30m2h fails here: m leaves next_unit at 2 and h has index 0.
    if (u < next_unit) return fail("units out of order or repeated (h, then m, then s)");
    next_unit = u + 1;
    // Dividing what is left keeps the product and the sum from overflowing. In 2562047h47m17s,
    // hours and minutes leave 16 seconds, so 17 is refused.
    if (number > (kMax - total) / kUnits[u].seconds) return fail("longer than 2562047h47m16s");
    total += number * kUnits[u].seconds;
  }
  return std::chrono::seconds(total);
}

}  // namespace switchboard
