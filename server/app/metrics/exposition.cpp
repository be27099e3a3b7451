/*
 * Builds the text of the metrics page from scratch on each call. MetricsPage passes one local Page
 * through a fixed sequence of section functions, which read process-wide counters, atomics and
 * kernel figures, turn them into doubles and append them as families. Values are read one after
 * another without a common lock, so a page is not a snapshot of a single instant. Two sections
 * depend on state kept in this namespace, a flag and a callback, and stay off the page until the
 * matching Show function has set it.
 */
#include "app/metrics/exposition.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/metrics/process_stats.hpp"
#include "common/counters.hpp"
#include "common/expired_deadlines.hpp"

namespace switchboard {
namespace {

struct Sample {
  // A view, not a copy: the text behind it must live until Family has returned. String literals
  // do; built labels need an owner, as in Cores.
  std::string_view labels;  // as written between the braces; empty for none
  double value;
};

class Page {
 public:
  // Lets callers write samples as a braced list. The explicit span selects the other overload
  // instead of calling this one again, and the list's storage lasts until the call ends.
  void Family(std::string_view name, std::string_view type, std::string_view help,
              std::initializer_list<Sample> samples) {
    Family(name, type, help, std::span<const Sample>(samples.begin(), samples.size()));
  }

  // Appends one complete family, for example a line such as
  // switchboard_open_connections{listener="tls"} 3 below its two header lines. The headers are
  // written even when there are no samples. The format wants a family's lines together under one
  // header, so call this once per name and page.
  void Family(std::string_view name, std::string_view type, std::string_view help,
              std::span<const Sample> samples) {
    // Help and labels go in verbatim, without escaping: a line break in the help would end the
    // comment line early, and labels must bring their own quotes.
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    for (const Sample& sample : samples) {
      text_.append(name);
      if (!sample.labels.empty()) text_.append("{").append(sample.labels).append("}");
      text_.append(" ").append(Number(sample.value)).append("\n");
    }
  }

  // Moves the text out, so this has to be the last use of the page.
  std::string Take() { return std::move(text_); }

 private:
  // Whole numbers in full, others in the shortest form that reads back the same.
  static std::string Number(double value) {
    // Below this bound a double holds each whole number exactly and the cast to int64 cannot
    // overflow.
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    char buf[32];
    std::to_chars_result written{};
    // Without the integer branch 1000000 would come out as 1e+06, since the shortest form wins. A
    // fraction such as 0.25 takes the other branch, and so do infinities, which fail the bound,
    // and NaN, which is not equal to itself.
    if (value == std::floor(value) && std::fabs(value) < kExactIntegers) {
      written = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    } else {
      written = std::to_chars(buf, buf + sizeof buf, value);
    }
    return written.ec == std::errc() ? std::string(buf, written.ptr) : std::string("NaN");
  }

  std::string text_;
};

// Whole counts survive the cast exactly up to 2^53; larger ones are rounded to the nearest double.
double Count(Metric metric) { return static_cast<double>(ProcessCounters().Sum(metric)); }
// A gauge summed from shards may dip below zero for a moment while it moves.
double Level(Metric metric) { return std::max(0.0, Count(metric)); }
// Relaxed order is enough because each count stands alone and no other data is read on the
// strength of it.
double Value(const std::atomic<std::uint64_t>& count) {
  return static_cast<double>(count.load(std::memory_order_relaxed));
}

// Here and in the sections below, values that can fall go through Level and are declared gauge,
// while running totals go through Count unclamped and are declared counter. A new family should
// keep the two choices in step.
void Connections(Page& page) {
  page.Family("switchboard_open_connections", "gauge",
              "Connections open now, from their accept to their close, per listener.",
              {{"listener=\"plain\"", Level(Metric::open_plain_connections)},
               {"listener=\"tls\"", Level(Metric::open_tls_connections)},
               {"listener=\"metrics\"", Level(Metric::open_metrics_connections)}});
  page.Family("switchboard_tls_handshake_failures_total", "counter",
              "TLS handshakes that failed for a reason other than the client leaving or the "
              "deadline.",
              {{"", Count(Metric::tls_handshake_failures)}});
  page.Family(
      "switchboard_websocket_handshake_failures_total", "counter",
      "Requests on the WebSocket route answered with an error status instead of an upgrade.",
      {{"status=\"400\"", Count(Metric::handshake_failed_400)},
       {"status=\"405\"", Count(Metric::handshake_failed_405)},
       {"status=\"500\"", Count(Metric::handshake_failed_500)},
       {"status=\"503\"", Count(Metric::handshake_failed_503)},
       {"status=\"other\"", Count(Metric::handshake_failed_other)}});
}

void Signalling(Page& page) {
  page.Family("switchboard_network_ids_held", "gauge", "Network ids in the id table.",
              {{"", Level(Metric::network_ids_held)}});
  page.Family("switchboard_rooms_open", "gauge", "Rooms with at least one network id held.",
              {{"", Level(Metric::rooms_open)}});
  // A maximum cannot be added up from parts as the neighbouring gauges are, so it is loaded from a
  // single atomic.
  page.Family(
      "switchboard_largest_room_members", "gauge", "Network ids held in the room with the most.",
      {{"", static_cast<double>(
                ReadingOf(Reading::largest_room_members).load(std::memory_order_relaxed))}});
  page.Family("switchboard_joins_total", "counter", "Joins that were given a network id.",
              {{"", Count(Metric::joins)}});
  // The label set is fixed and zero counts are written too, so each series exists from the first
  // scrape and not just after its first event.
  page.Family("switchboard_messages_received_total", "counter",
              "Envelopes received from clients, per message type.",
              {{"type=\"echo\"", Count(Metric::received_echo)},
               {"type=\"J\"", Count(Metric::received_join)},
               {"type=\"O\"", Count(Metric::received_offer)},
               {"type=\"A\"", Count(Metric::received_answer)},
               {"type=\"C\"", Count(Metric::received_candidate)},
               {"type=\"other\"", Count(Metric::received_other)}});
  page.Family("switchboard_messages_relayed_total", "counter",
              "Offers, answers and candidates handed to the connection holding their id.",
              {{"", Count(Metric::relayed)}});
  page.Family("switchboard_messages_dropped_total", "counter",
              "Messages not delivered, per reason.",
              {{"reason=\"no_such_id\"", Count(Metric::dropped_no_such_id)},
               {"reason=\"sender_without_id\"", Count(Metric::dropped_sender_without_id)},
               {"reason=\"connection_closed\"", Count(Metric::dropped_connection_closed)},
               {"reason=\"in_flight_limit\"", Count(Metric::dropped_in_flight_limit)},
               {"reason=\"too_large\"", Count(Metric::dropped_too_large)}});
  page.Family("switchboard_notifications_waiting", "gauge",
              "Notifications waiting for room in a full outgoing queue.",
              {{"", Level(Metric::notifications_waiting)}});
}

void Sessions(Page& page) {
  page.Family("switchboard_websocket_received_bytes_total", "counter",
              "Bytes read from WebSocket connections after the upgrade.",
              {{"", Count(Metric::bytes_received)}});
  page.Family("switchboard_websocket_sent_bytes_total", "counter",
              "Bytes written to WebSocket connections, the upgrade response included.",
              {{"", Count(Metric::bytes_sent)}});
  page.Family("switchboard_sessions_ended_total", "counter",
              "WebSocket sessions ended, per reason.",
              {{"reason=\"client_close\"", Count(Metric::ended_client_close)},
               {"reason=\"protocol_error\"", Count(Metric::ended_protocol_error)},
               {"reason=\"not_an_envelope\"", Count(Metric::ended_not_an_envelope)},
               {"reason=\"unknown_type\"", Count(Metric::ended_unknown_type)},
               {"reason=\"read_failure\"", Count(Metric::ended_read_failure)},
               {"reason=\"liveness\"", Count(Metric::ended_liveness)},
               {"reason=\"slow_consumer\"", Count(Metric::ended_slow_consumer)},
               {"reason=\"shutdown\"", Count(Metric::ended_shutdown)},
               {"reason=\"rate_limited\"", Count(Metric::ended_rate_limited)}});
  const ExpiredDeadlines& http = ExpiredHttpDeadlines();
  // One family fed from two sources: the first four kinds are atomics of the HTTP layer, the last
  // two come from the process counters.
  page.Family("switchboard_deadlines_expired_total", "counter",
              "Deadlines that passed and cut a connection, per kind.",
              {{"kind=\"tls_handshake\"", Value(http.tls_handshake)},
               {"kind=\"request_head\"", Value(http.request_head)},
               {"kind=\"request_body\"", Value(http.request_body)},
               {"kind=\"keep_alive_idle\"", Value(http.keep_alive_idle)},
               {"kind=\"silence\"", Count(Metric::expired_silence)},
               {"kind=\"write_stall\"", Count(Metric::expired_write_stall)}});
  page.Family("switchboard_certificate_reloads_total", "counter",
              "Reloads of the TLS certificate and key, per result.",
              {{"result=\"success\"", Count(Metric::certificate_reloads)},
               {"result=\"failure\"", Count(Metric::certificate_reload_failures)}});
  page.Family("switchboard_rejected_total", "counter",
              "Requests and sessions refused by the access checks, per reason.",
              {{"reason=\"unauthorized\"", Count(Metric::rejected_unauthorized)},
               {"reason=\"forbidden_origin\"", Count(Metric::rejected_forbidden_origin)},
               {"reason=\"too_many_connections\"", Count(Metric::rejected_too_many_connections)},
               {"reason=\"rate_limited\"", Count(Metric::rejected_rate_limited)}});
  page.Family("switchboard_log_lines_dropped_total", "counter",
              "Lines of the log and of standard output dropped unwritten while their descriptor "
              "could not be written.",
              {{"", Count(Metric::log_lines_dropped)}});
}

// Atomic because it may be set while another thread builds a page. It guards no other data, so
// relaxed access suffices.
std::atomic<bool> ice_requests_shown{false};

void Ice(Page& page) {
  // Returning before Family leaves out the headers as well, so the family is absent instead of
  // showing zeros.
  if (!ice_requests_shown.load(std::memory_order_relaxed)) return;
  page.Family("switchboard_ice_requests_total", "counter", "Requests on /ice, per result.",
              {{"result=\"answered\"", Count(Metric::ice_answered)},
               {"result=\"preflight\"", Count(Metric::ice_preflights)},
               {"result=\"origin_refused\"", Count(Metric::ice_refused_origin)},
               {"result=\"identity_refused\"", Count(Metric::ice_refused_identity)},
               {"result=\"method_not_allowed\"", Count(Metric::ice_method_not_allowed)},
               {"result=\"failed\"", Count(Metric::ice_failed)}});
}

// Empty until ShowSessionsPerCore sets it. Neither that write nor the reads in Cores are
// synchronized, so it must be in place before pages can be built on other threads.
std::function<std::vector<std::int64_t>()> sessions_per_core;

// Samples keep their label text, so the labels of a family of any size live here.
void Cores(Page& page) {
  if (!sessions_per_core) return;
  // Runs the callback on the thread that builds the page, once per page, so labels and values come
  // from the same vector.
  const std::vector<std::int64_t> open = sessions_per_core();
  std::vector<std::string> labels;
  // The samples hold views into these strings, and a reallocation would move short strings along
  // with their characters. The vector is therefore filled completely before the first view is
  // taken.
  labels.reserve(open.size());
  for (std::size_t core = 0; core < open.size(); ++core) {
    labels.push_back("core=\"" + std::to_string(core) + "\"");
  }
  std::vector<Sample> samples;
  for (std::size_t core = 0; core < open.size(); ++core) {
    // Clamped like Level: readings of {4, -1} give core="0" 4 and core="1" 0.
    samples.push_back({labels[core], static_cast<double>(std::max<std::int64_t>(0, open[core]))});
  }
  page.Family("switchboard_core_sessions", "gauge",
              "WebSocket sessions open on each core; a room named at connect time has all its "
              "sessions on one core.",
              samples);
}

// The process_ families that could be read; one that could not is left out.
void Process(Page& page) {
  const ProcessStats stats = ReadProcessStats();
  // Generic over the value because the stats mix optional integers and optional doubles. An empty
  // optional writes neither headers nor sample, so a failed reading never looks like a zero.
  auto write = [&page](std::string_view name, std::string_view type, std::string_view help,
                       const auto& value) {
    if (value) page.Family(name, type, help, {{"", static_cast<double>(*value)}});
  };
  write("process_open_fds", "gauge", "Number of open file descriptors.", stats.open_fds);
  // The soft limit; it is also left out when that limit is unlimited.
  write("process_max_fds", "gauge", "Maximum number of open file descriptors.", stats.max_fds);
  write("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        stats.resident_memory_bytes);
  write("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
        stats.virtual_memory_bytes);
  write("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        stats.cpu_seconds);
  // Needs the boot time as well as the process's own start ticks, so it can be missing while the
  // CPU time above is present.
  write("process_start_time_seconds", "gauge",
        "Start time of the process since unix epoch in seconds.", stats.start_time_seconds);
}

}  // namespace

// The call order is the order on the page. The Page is local, so concurrent calls do not share
// text.
std::string MetricsPage() {
  Page page;
  Connections(page);
  Signalling(page);
  Sessions(page);
  Ice(page);
  Cores(page);
  Process(page);
  return page.Take();
}

// One-way: nothing here clears the flag again.
void ShowIceRequests() { ice_requests_shown.store(true, std::memory_order_relaxed); }

// Replaces an earlier callback; passing an empty function takes the family off the page.
void ShowSessionsPerCore(std::function<std::vector<std::int64_t>()> read) {
  sessions_per_core = std::move(read);
}

}  // namespace switchboard
