#pragma once
// Process-wide counts for the metrics listener. Counting sits on the relay's
// path, so it takes no lock and shares no cache line between threads: every
// thread adds to a shard of its own (relaxed atomics, one block of cache
// lines per shard), and a scrape sums the shards.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace switchboard {

// Every count, gauges first. A gauge goes up and down (a sum of +1 and -1);
// a counter only goes up.
enum class Metric : std::uint8_t {
  // --- Gauges
  open_plain_connections,
  open_tls_connections,
  open_metrics_connections,
  network_ids_held,
  rooms_open,
  notifications_waiting,
  // --- Counters
  joins,
  received_echo,
  received_join,
  received_offer,
  received_answer,
  received_candidate,
  received_other,
  relayed,
  dropped_no_such_id,
  dropped_sender_without_id,
  dropped_connection_closed,
  dropped_in_flight_limit,
  dropped_too_large,
  bytes_received,
  bytes_sent,
  handshake_failed_400,
  handshake_failed_405,
  handshake_failed_500,
  handshake_failed_503,
  handshake_failed_other,
  tls_handshake_failures,
  ended_client_close,
  ended_protocol_error,
  ended_not_an_envelope,
  ended_unknown_type,
  ended_read_failure,
  ended_liveness,
  ended_slow_consumer,
  ended_shutdown,
  ended_rate_limited,
  expired_silence,
  expired_write_stall,
  certificate_reloads,
  certificate_reload_failures,
  log_lines_dropped,
  ice_answered,
  ice_preflights,
  ice_refused_origin,
  ice_refused_identity,
  ice_method_not_allowed,
  ice_failed,
  rejected_unauthorized,
  rejected_forbidden_origin,
  rejected_too_many_connections,
  rejected_rate_limited,
};
inline constexpr std::size_t kMetricCount =
    static_cast<std::size_t>(Metric::rejected_rate_limited) + 1;

class Counters {
 public:
  // Threads beyond this many share shards (still correct, a little slower).
  static constexpr std::size_t kShards = 64;

  constexpr Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  void Add(Metric metric, std::int64_t n = 1) noexcept {
    shards_[ThisThreadShard()].values[static_cast<std::size_t>(metric)].fetch_add(
        n, std::memory_order_relaxed);
  }

  // The sum over all shards; a gauge read while it moves on two threads may
  // be off by those moves for a moment.
  std::int64_t Sum(Metric metric) const noexcept;

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<std::int64_t>, kMetricCount> values{};
  };

  static std::size_t ThisThreadShard() noexcept {
    constinit thread_local std::size_t shard = kShards;
    if (shard == kShards) shard = NextShard();
    return shard;
  }
  static std::size_t NextShard() noexcept;

  std::array<Shard, kShards> shards_{};
};

// The one set of counts of the process (constant-initialized: no guard on the way to it).
inline Counters& ProcessCounters() noexcept {
  static constinit Counters counters;
  return counters;
}

inline void CountUp(Metric metric, std::int64_t n = 1) noexcept {
  ProcessCounters().Add(metric, n);
}
inline void CountDown(Metric metric) noexcept { ProcessCounters().Add(metric, -1); }

// Raises a gauge for as long as it lives; a copy raises it again.
class GaugeHold {
 public:
  explicit GaugeHold(Metric gauge) noexcept : gauge_(gauge) { CountUp(gauge_); }
  GaugeHold(const GaugeHold& other) noexcept : GaugeHold(other.gauge_) {}
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold() { CountDown(gauge_); }

 private:
  Metric gauge_;
};

// Values set rather than summed: the last one written is the value.
enum class Reading : std::uint8_t {
  largest_room_members,  // the network ids held in the room with the most
};
inline constexpr std::size_t kReadingCount =
    static_cast<std::size_t>(Reading::largest_room_members) + 1;

inline std::atomic<std::int64_t>& ReadingOf(Reading reading) noexcept {
  static constinit std::array<std::atomic<std::int64_t>, kReadingCount> readings{};
  return readings[static_cast<std::size_t>(reading)];
}
inline void SetReading(Reading reading, std::int64_t value) noexcept {
  ReadingOf(reading).store(value, std::memory_order_relaxed);
}

}  // namespace switchboard
