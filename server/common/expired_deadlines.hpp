#pragma once
// Process-wide counts of HTTP connections cut because a deadline before the
// WebSocket upgrade passed. Expiry is not logged per connection (a flood of
// slow clients must not flood the log); these counts are its record.

#include <atomic>
#include <cstdint>

namespace switchboard {

struct ExpiredDeadlines {
  std::atomic<std::uint64_t> tls_handshake{0};
  std::atomic<std::uint64_t> request_head{0};
  std::atomic<std::uint64_t> keep_alive_idle{0};
  std::atomic<std::uint64_t> request_body{0};
};

// The one record of the process.
inline ExpiredDeadlines& ExpiredHttpDeadlines() {
  static ExpiredDeadlines counts;
  return counts;
}

}  // namespace switchboard
