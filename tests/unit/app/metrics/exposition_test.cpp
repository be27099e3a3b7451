#include "app/metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "common/counters.hpp"

namespace switchboard {
namespace {

// Large counts are written in full, not in exponent form.
TEST(MetricsPageTest, WritesLargeCountsAsIntegers) {
  CountUp(Metric::bytes_sent, std::int64_t{1} << 40);
  const std::string page = MetricsPage();
  EXPECT_TRUE(std::regex_search(page, std::regex("\nswitchboard_websocket_sent_bytes_total "
                                                 "[0-9]{13,}\n")))
      << page;
}

// Every family once, its HELP and TYPE first, then only its own samples.
TEST(MetricsPageTest, GroupsSamplesUnderTheirFamily) {
  std::istringstream lines(MetricsPage());
  std::set<std::string> seen;
  std::string family, line;
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ")) {
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(family).second) << family << " twice";
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_TRUE(line.starts_with("# TYPE " + family + " ")) << line;
      continue;
    }
    EXPECT_TRUE(line.starts_with(family + " ") || line.starts_with(family + "{")) << line;
  }
  EXPECT_TRUE(seen.contains("switchboard_sessions_ended_total"));
  EXPECT_TRUE(seen.contains("process_open_fds"));
}

}  // namespace
}  // namespace switchboard
