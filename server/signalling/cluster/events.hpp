#pragma once
// What travels on the lobby's channels: the events of the id table, in the
// order of its steps, and relayed messages on their way to another node.
// Fields are separated by '|'; node names and tokens never hold one, and a
// relayed payload comes last, so it may.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace switchboard {

struct LobbyEvent {
  enum Kind { join, release, move, hold };
  Kind kind = join;
  std::int64_t seq = 0;
  // join: the id given; release: the id released; move: the mover's old id (it now holds 1);
  // hold: the id a resuming node's connection holds again.
  std::int64_t id = 0;
  std::string node, token;  // join, move, hold: the holder
  // join: the open connections counted when id 1 was held (-1: it was free) and the table's size.
  std::int64_t open = -1, size = 0;
  std::string releaser;  // release, move: the node whose step it was
  // A named room's: the number of the room's event before this one (0: the
  // first since it was empty); -1 in the default room, whose numbers follow
  // each other.
  std::int64_t prev = -1;
};

// "J|seq|id|node|token|open|size", "D|seq|id|releaser", "M|seq|old|node|token|releaser",
// "R|seq|id|node|token" (a connection of a node back from a lost connection to
// Redis holds the id, as it did before or instead of one that another held).
std::optional<LobbyEvent> ParseLobbyEvent(std::string_view text);
// A named room's event: the same, then "|prev".
std::optional<LobbyEvent> ParseRoomEvent(std::string_view text);

// Relays on their way from one node to holders on another, in one record:
// every relay the sending node handed over for that node since its last
// publish there. Each relay names its sender by connection (`token`, of the
// record's `node`), not by id: the receiving node stamps it with the id that
// connection holds in the view of the relay's room when the record arrives,
// which is the table as Redis had it when the record was published, and
// drops it when the connection holds none by then. It names its target both
// ways: the id, and the connection (`holder`, a token of the receiving node)
// that held it when it was sent; a relay that arrives after that connection
// let the id go is dropped, so it never reaches whoever holds the id next.
// `seq` counts the sender's relays to that node and `bytes` their payloads,
// both from the first: what the receiving node acknowledges. Views into the
// record's text, which must outlive them.
struct RelayEntry {
  std::string_view room;
  char type = 'O';  // 'O', 'A' or 'C'
  std::int64_t target = 0;
  std::string_view holder;  // the target's token when sent
  std::string_view token;   // the sender's
  std::uint64_t seq = 0, bytes = 0;
  std::string_view payload;  // canonical JSON text
};

struct RelayBatch {
  std::string_view node;  // the sending node
  std::vector<RelayEntry> relays;
};

// "B|node", then for each relay, in the order handed over,
// "|room|type|target|holder|token|seq|bytes|length|payload" (`length` bytes
// of payload, which may hold the separator).
void StartRelayBatch(std::string& out, std::string_view node);
void AppendRelay(std::string& out, const RelayEntry& relay);
std::optional<RelayBatch> ParseRelayBatch(std::string_view text);

// What a node has taken of the relays from one connection of another node:
// every relay up to `seq` (and `bytes` of payload) is in its holder's queue
// or dropped; every one up to `received` (`received_bytes`) has reached the
// node, some perhaps waiting there for room in the queue. Cumulative, so a
// lost acknowledgement is made good by the next.
struct RelayTaken {
  std::string token;
  std::uint64_t seq = 0, bytes = 0;
  std::uint64_t received = 0, received_bytes = 0;
};

// On the sender node's relay channel:
// "K|node|token|seq|bytes|received|received_bytes|token|...", `node` being
// the node that took them.
struct RelayAck {
  std::string node;
  std::vector<RelayTaken> taken;
};

std::string EncodeRelayAck(const RelayAck& ack);
std::optional<RelayAck> ParseRelayAck(std::string_view text);

// On a node's relay channel, from a node back on Redis after a lost
// connection: for each of its connections with relays to that node not yet
// acknowledged, what it last heard that node had received (`received`,
// `received_bytes`) and what it had handed to Redis before this record
// (`handed`, `handed_bytes`, counted like a relay's `seq` and `bytes`).
// Published after all of those, so the receiving node has by then read
// every one Redis took: the others were lost. It acknowledges at once.
struct AskedRelays {
  std::string token;
  std::uint64_t received = 0, received_bytes = 0;
  std::uint64_t handed = 0, handed_bytes = 0;
};

// "Q|node|token|received|received_bytes|handed|handed_bytes|token|..."
struct AckRequest {
  std::string node;
  std::vector<AskedRelays> asked;
};

std::string EncodeAckRequest(const AckRequest& request);
std::optional<AckRequest> ParseAckRequest(std::string_view text);

// On a node's relay channel, from a node back on Redis after a lost
// connection, which may have lost relays with it: "P|node", asking for the
// request above about every relay handed over towards `node`.
std::string EncodeRelayPoll(std::string_view node);
std::optional<std::string> ParseRelayPoll(std::string_view text);

}  // namespace switchboard
