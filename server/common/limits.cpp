/*
 * Changes fields of a Limits from a text of comma-separated name=value items. Each item is split,
 * its number parsed and its name looked up in a table of member pointers, whose type decides
 * whether the number is stored as a size or as a Duration. Items apply from left to right to the
 * caller's own object, so a later duplicate wins, and the first error ends the work with the
 * earlier items already stored.
 */
#include "common/limits.hpp"

#include <charconv>
#include <cstdint>
#include <variant>

namespace switchboard {
namespace {

using Field = std::variant<std::size_t Limits::*, Limits::Duration Limits::*>;

struct NamedField {
  std::string_view name;
  Field field;
};

// A limit can be overridden only if it is listed here. The lookup stops at the first match, so
// names must be unique.
constexpr NamedField kFields[] = {
    {"max_message_bytes", &Limits::max_message_bytes},
    {"max_json_depth", &Limits::max_json_depth},
    {"max_header_bytes", &Limits::max_header_bytes},
    {"max_body_bytes", &Limits::max_body_bytes},
    {"tls_handshake", &Limits::tls_handshake},
    {"request_head", &Limits::request_head},
    {"keep_alive_idle", &Limits::keep_alive_idle},
    {"request_body", &Limits::request_body},
    {"outgoing_queue_messages", &Limits::outgoing_queue_messages},
    {"outgoing_queue_bytes", &Limits::outgoing_queue_bytes},
    {"write_batch_messages", &Limits::write_batch_messages},
    {"write_batch_bytes", &Limits::write_batch_bytes},
    {"max_pending_notifications", &Limits::max_pending_notifications},
    {"removal_queue_capacity", &Limits::removal_queue_capacity},
    {"max_ids_per_connection", &Limits::max_ids_per_connection},
    {"max_rooms", &Limits::max_rooms},
    {"max_room_members", &Limits::max_room_members},
    {"max_in_flight_bytes", &Limits::max_in_flight_bytes},
    {"ping_after_silence", &Limits::ping_after_silence},
    {"max_silence", &Limits::max_silence},
    {"write_stall", &Limits::write_stall},
    {"drain", &Limits::drain},
    {"close_reply", &Limits::close_reply},
    {"tls_close_alert", &Limits::tls_close_alert},
    {"shutdown", &Limits::shutdown},
    {"accept_backoff_min", &Limits::accept_backoff_min},
    {"accept_backoff_max", &Limits::accept_backoff_max},
    {"log_stall", &Limits::log_stall},
    {"cluster_heartbeat_ttl", &Limits::cluster_heartbeat_ttl},
    {"cluster_heartbeat_interval", &Limits::cluster_heartbeat_interval},
    {"cluster_lease_margin", &Limits::cluster_lease_margin},
    {"cluster_command_timeout", &Limits::cluster_command_timeout},
    {"cluster_relays_in_flight", &Limits::cluster_relays_in_flight},
    {"cluster_relay_window", &Limits::cluster_relay_window},
    {"cluster_relay_window_bytes", &Limits::cluster_relay_window_bytes},
    {"cluster_node_relay_window", &Limits::cluster_node_relay_window},
    {"cluster_node_relay_window_bytes", &Limits::cluster_node_relay_window_bytes},
    {"connections_per_address", &Limits::connections_per_address},
    {"messages_per_second", &Limits::messages_per_second},
    {"max_token_bytes", &Limits::max_token_bytes},
};

Error Apply(Limits& limits, std::string_view item) {
  std::size_t eq = item.find('=');
  if (eq == std::string_view::npos)
    return Error::Make("limit without a value: " + std::string(item));
  std::string_view name = item.substr(0, eq), text = item.substr(eq + 1);
  std::uint64_t value = 0;
  // Digits only: a sign, a space or an empty text fails, as does a number beyond 64 bits. For
  // "10s" the parse succeeds but stops at the "s", which the comparison with the end catches.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return Error::Make("bad value for limit " + std::string(name) + ": " + std::string(text));
  }
  for (const NamedField& f : kFields) {
    if (f.name != name) continue;
    if (auto* size = std::get_if<std::size_t Limits::*>(&f.field)) {
      limits.** size = value;
    } else {
      limits.*std::get<Limits::Duration Limits::*>(f.field) = Limits::Duration(value);
    }
    return {};
  }
  return Error::Make("no such limit: " + std::string(name));
}

}  // namespace

Error ApplyLimitOverrides(Limits& limits, std::string_view overrides) {
  while (!overrides.empty()) {
    std::size_t comma = overrides.find(',');
    if (Error e = Apply(limits, overrides.substr(0, comma))) return e;
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and repeat the
    // last item forever.
    if (comma == std::string_view::npos) break;
    // After "a=1," nothing is left, so one trailing comma is accepted; "a=1,,b=2" yields an empty
    // item, which fails for want of "=".
    overrides.remove_prefix(comma + 1);
  }
  return {};
}

}  // namespace switchboard
