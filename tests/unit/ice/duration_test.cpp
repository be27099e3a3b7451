/*
 * Feeds ParseDuration texts it must accept, with their value in seconds, and texts it must refuse,
 * with a fragment of the reason. The result is a variant of seconds or Error, so a test checks
 * which one it holds before reading it.
 */
#include "ice/duration.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace switchboard {
namespace {

TEST(DurationTest, ReadsHoursMinutesAndSecondsInOrder) {
  // kMaxDuration is 9223372036 seconds: 2562047h is 9223369200, 47m adds 2820 and 16s makes up the
  // rest. Leading zeros do not mean octal, so "007m" is 420.
  const std::pair<const char*, long long> cases[] = {
      {"90s", 90},
      {"45m", 2700},
      {"1h", 3600},
      {"2h30m", 9000},
      {"1h0m30s", 3630},
      {"24h", 86400},
      {"0s", 0},
      {"007m", 420},
      {"2562047h47m16s", kMaxDuration.count()},
      {"9223372036s", kMaxDuration.count()},
  };
  for (const auto& [text, seconds] : cases) {
    auto parsed = ParseDuration(text);
    ASSERT_TRUE(std::holds_alternative<std::chrono::seconds>(parsed))
        << text << ": " << std::get<Error>(parsed).text();
    EXPECT_EQ(std::get<std::chrono::seconds>(parsed).count(), seconds) << text;
  }
}

TEST(DurationTest, RefusesWhatIsNotOneAndSaysWhy) {
  // "1ms" reads as 1m followed by an s that has no number. 153722867280912930h fits in 64 bits as
  // a number, but times 3600 it would wrap to -480, so checking the limit after such a
  // multiplication would miss it.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"-1h", "sign"},
      {"+1h", "sign"},
      {"1.5h", "whole numbers"},
      {".5h", "whole numbers"},
      {"90", "without a unit"},
      {"1h30", "without a unit"},
      {"h", "without a number"},
      {"1ms", "without a number"},
      {"2d", "unknown unit \"d\""},
      {"1H", "unknown unit \"H\""},
      {" 1h", "unexpected \" \""},
      {"1h ", "unexpected \" \""},
      {"1h,", "unexpected \",\""},
      {"30s1m", "out of order"},
      {"1h1h", "out of order or repeated"},
      {"2562047h47m17s", "longer than"},
      {"9223372037s", "longer than"},
      {"99999999999999999999999s", "longer than"},
      {"153722867280912930h", "longer than"},
  };
  for (const auto& [text, why] : cases) {
    auto parsed = ParseDuration(text);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed)) << "\"" << text << "\" was accepted";
    EXPECT_NE(std::get<Error>(parsed).text().find(why), std::string::npos)
        << text << ": " << std::get<Error>(parsed).text();
  }
}

}  // namespace
}  // namespace switchboard
