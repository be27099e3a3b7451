#pragma once
// The metrics page in the Prometheus text exposition format, version 0.0.4:
// every family with its HELP and TYPE lines, then its samples.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace switchboard {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// The page as of now: the process's counters, the HTTP layer's expired
// deadlines and what /proc/self tells of the process.
std::string MetricsPage();

// From now on the page has the family of requests on /ice (served only when
// configured, so a server without it shows the page it always did).
void ShowIceRequests();

// From now on the page has the WebSocket sessions open on each core, as
// `read` gives them (core 0 first). Before the metrics listener serves.
void ShowSessionsPerCore(std::function<std::vector<std::int64_t>()> read);

}  // namespace switchboard
