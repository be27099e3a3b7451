#include "app/metrics/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace switchboard {
namespace {

double Number(const std::string& field) { return std::strtod(field.c_str(), nullptr); }

std::optional<std::int64_t> CountOpenFds() {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  std::int64_t count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  return count;
}

std::optional<std::int64_t> MaxFds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::int64_t>(limit.rlim_cur);
}

// /proc/self/statm: sizes in pages, the whole program first, then resident.
void ReadMemory(ProcessStats& stats) {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return;
  const std::int64_t page = sysconf(_SC_PAGESIZE);
  stats.virtual_memory_bytes = size * page;
  stats.resident_memory_bytes = resident * page;
}

// The boot time, "btime" in /proc/stat, in seconds since the epoch.
std::optional<double> BootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  double value = 0;
  while (stat >> key) {
    if (key == "btime" && stat >> value) return value;
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// /proc/self/stat: after the command name in parentheses (which may hold
// spaces) come the fields from the state on; utime and stime are the 14th
// and 15th field of the line, starttime the 22nd, all in clock ticks.
void ReadTimes(ProcessStats& stats) {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is the 3rd field of the line
  for (std::string field; rest >> field;) fields.push_back(field);
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStartTime = 22 - 3;
  if (fields.size() <= kStartTime) return;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  stats.cpu_seconds = (Number(fields[kUtime]) + Number(fields[kStime])) / ticks;
  if (std::optional<double> boot = BootTime()) {
    stats.start_time_seconds = *boot + Number(fields[kStartTime]) / ticks;
  }
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  stats.open_fds = CountOpenFds();
  stats.max_fds = MaxFds();
  ReadMemory(stats);
  ReadTimes(stats);
  return stats;
}

}  // namespace switchboard
