#pragma once
// What the kernel says about this process, read from /proc/self on a scrape.

#include <cstdint>
#include <optional>

namespace switchboard {

struct ProcessStats {
  // Each is empty when its source could not be read.
  std::optional<std::int64_t> open_fds;
  std::optional<std::int64_t> max_fds;
  std::optional<std::int64_t> resident_memory_bytes;
  std::optional<std::int64_t> virtual_memory_bytes;
  std::optional<double> cpu_seconds;         // user and system time
  std::optional<double> start_time_seconds;  // since the Unix epoch
};

ProcessStats ReadProcessStats();

}  // namespace switchboard
