#include "common/log.hpp"

#include <gtest/gtest.h>

#include "common/limits.hpp"

namespace switchboard {
namespace {

TEST(PrintableTest, EscapesControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"x\n2026/01/01 00:00:00 removed peer:  1", "x\\n2026/01/01 00:00:00 removed peer:  1"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string_view("\0\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"back\\slash \"quoted\" \xc3\xa9", "back\\slash \"quoted\" \xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.out) << c.in;
}

TEST(LimitOverridesTest, SetsNamedFieldsAndRejectsTheRest) {
  Limits limits;
  EXPECT_FALSE(ApplyLimitOverrides(limits, "max_silence=1500,max_ids_per_connection=3"));
  EXPECT_EQ(limits.max_silence, std::chrono::milliseconds(1500));
  EXPECT_EQ(limits.max_ids_per_connection, 3u);
  EXPECT_EQ(limits.ping_after_silence, Limits{}.ping_after_silence);
  for (const char* bad : {"nonsense=1", "max_silence", "max_silence=1s", "max_silence=-1"}) {
    EXPECT_TRUE(ApplyLimitOverrides(limits, bad)) << bad;
  }
}

}  // namespace
}  // namespace switchboard
