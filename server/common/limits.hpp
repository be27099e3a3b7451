#pragma once
// Every bound the server puts on a client, in one record. Start-up makes one
// and hands it to the layers that apply it; README's "Limits" table lists
// the same fields with the same defaults.

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace switchboard {

struct Limits {
  using Duration = std::chrono::milliseconds;

  // --- Messages
  // Largest data message a client may send; a larger one ends its session with close code 1009.
  std::size_t max_message_bytes = 16 << 20;
  // Deepest nesting of arrays and objects read; deeper is not an envelope (bounds reader memory).
  std::size_t max_json_depth = 10000;

  // --- HTTP, before the upgrade
  // Largest request head; larger is answered 400 and the connection closed.
  std::size_t max_header_bytes = 64 << 10;
  // Largest request body; larger is answered 400 (nothing on the route reads a body).
  std::size_t max_body_bytes = 1 << 20;
  // A TLS handshake must finish this soon after the accept, or the connection is cut.
  Duration tls_handshake = std::chrono::seconds(10);
  // A request head must be complete this soon after the connection's start (after the TLS
  // handshake) or, on a kept-alive connection, after the next request's first byte; else cut.
  Duration request_head = std::chrono::seconds(10);
  // A kept-alive connection may wait this long for the first byte of its next request; then closed.
  Duration keep_alive_idle = std::chrono::seconds(30);
  // A request body must be complete this soon after its head, or the connection is cut.
  Duration request_body = std::chrono::seconds(10);

  // --- Queues
  // Messages queued for one client before senders wait for room (back-pressure).
  std::size_t outgoing_queue_messages = 10;
  // Encoded bytes queued for one client before senders wait; one larger message passes alone.
  std::size_t outgoing_queue_bytes = 4 << 20;
  // Messages written to a client in one write.
  std::size_t write_batch_messages = 64;
  // Bytes encoded for one write, so a queue of large replies is encoded and written in pieces.
  std::size_t write_batch_bytes = 1 << 20;
  // Notifications ("I", "N", "D") waiting behind a full queue; one more ends the session (slow
  // consumer). Above the largest lobby, since a joiner is told of every other id at once.
  std::size_t max_pending_notifications = 65536;
  // Closed connections the lobby releases in one batch; more wait in line, holding no socket.
  std::size_t removal_queue_capacity = 10;
  // Network ids one connection may hold; a further "J" fails in the handler, the session goes on.
  std::size_t max_ids_per_connection = 16;
  // Rooms with members at once; a join that would open one more fails in the handler, the session
  // goes on. An empty room costs nothing.
  std::size_t max_rooms = 100000;
  // Network ids held in one room; a join beyond it fails in the handler, the session goes on.
  std::size_t max_room_members = 10000;
  // Encoded bytes queued for all clients together; a reply or relay beyond it waits, a notification
  // is dropped and logged.
  std::size_t max_in_flight_bytes = 256 << 20;

  // --- After the upgrade
  // Silence from a client (while its session waits for input) after which the server sends a ping.
  Duration ping_after_silence = std::chrono::seconds(25);
  // Silence after which the session ends as a read failure and its ids are released (a vanished
  // client).
  Duration max_silence = std::chrono::seconds(60);
  // Time a client's socket may take no byte while data waits for it; then the session ends (slow
  // consumer).
  Duration write_stall = std::chrono::seconds(30);
  // Time a closing session gives its writer to flush what was queued; then the connection is cut.
  Duration drain = std::chrono::seconds(3);
  // Time a close frame may take to go out to a client that does not read; then the connection is
  // cut.
  Duration close_reply = std::chrono::seconds(3);
  // Time the TLS closing alert may take before the connection is cut.
  Duration tls_close_alert = std::chrono::seconds(1);

  // --- The process
  // Time a graceful stop (SIGTERM, SIGINT) may take; then the process exits with what is left.
  Duration shutdown = std::chrono::seconds(5);
  // First wait before accepting again after accept failed (out of descriptors); doubles each time.
  Duration accept_backoff_min = std::chrono::milliseconds(5);
  // Longest wait between such retries.
  Duration accept_backoff_max = std::chrono::seconds(1);
  // Time the log's or standard output's descriptor may take no byte while lines wait for it (a
  // reader that stopped reading); then client writes no longer wait for it, lines beyond 1 MiB
  // waiting are dropped, and one line reports how many once it takes data again.
  Duration log_stall = std::chrono::seconds(1);

  // --- Several nodes (-redis)
  // Life of a node's heartbeat key in Redis; a node silent for longer is presumed dead and its ids
  // are released by the others; set by -redis-heartbeat.
  Duration cluster_heartbeat_ttl = std::chrono::seconds(5);
  // How often a node renews its heartbeat and looks for dead nodes.
  Duration cluster_heartbeat_interval = std::chrono::seconds(1);
  // A node serves only while its lease holds: the heartbeat key's life less this, from the sending
  // of its last renewal that Redis acknowledged; then it ends its sessions (1011), this long before
  // the others may release its ids.
  Duration cluster_lease_margin = std::chrono::seconds(1);
  // Longest wait on Redis: the host name's lookup, the connection, AUTH and SELECT, each command's
  // answer (a join's, a release's, a publish's), the subscription's confirmation, a join's event.
  // Then that step fails.
  Duration cluster_command_timeout = std::chrono::seconds(2);
  // Relays to other nodes published without waiting for Redis's answer; beyond this many a
  // sender waits for the answer, so a slow Redis slows its senders instead of growing memory.
  std::size_t cluster_relays_in_flight = 4096;
  // Relays from one connection to holders on other nodes that those nodes have not yet taken into
  // their queues; beyond this many the sender waits, as for a full queue on one node.
  std::size_t cluster_relay_window = 256;
  // Payload bytes of those relays; beyond it the sender waits (one larger relay passes alone).
  std::size_t cluster_relay_window_bytes = 4 << 20;
  // Relays from all of this node's connections to one other node that it has not yet read from
  // Redis; beyond this many its senders wait. Bounds what Redis holds for that node's subscriber
  // (together with the other nodes' share, it must stay below Redis's pubsub output-buffer limit,
  // 32 MB by default, or Redis drops the subscriber).
  std::size_t cluster_node_relay_window = 8192;
  // Payload bytes of those relays; beyond it the node's senders wait. A relay to another node
  // larger than this is not sent (the sender's session goes on), so that it cannot overrun what
  // Redis holds for that node.
  std::size_t cluster_node_relay_window_bytes = 4 << 20;

  // --- Access (-conns-per-ip, -rate, -auth-key)
  // Open connections from one client address (IPv6 by its /64), both listeners together; one more
  // is answered 429 before the upgrade. 0: no limit; set by -conns-per-ip.
  std::size_t connections_per_address = 0;
  // Data messages a session may send a second on average, in bursts of twice as many; beyond it
  // the session is closed with code 1008. 0: no limit; set by -rate.
  std::size_t messages_per_second = 0;
  // Longest join token read; a longer one is refused (401) without being decoded.
  std::size_t max_token_bytes = 8 << 10;
};

// Overrides fields from "name=value,name=value" (durations in milliseconds,
// sizes in bytes). A test-only hook: production runs use the defaults.
Error ApplyLimitOverrides(Limits& limits, std::string_view overrides);

}  // namespace switchboard
