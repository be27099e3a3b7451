#pragma once
// What travels on the lobby's channels: the events of the id table, in the
// order of its steps, and relayed messages on their way to another node.
// Fields are separated by '|'; node names and tokens never hold one, and a
// relayed payload comes last, so it may.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace switchboard {

struct LobbyEvent {
  enum Kind { join, release, move };
  Kind kind = join;
  std::int64_t seq = 0;
  // join: the id given; release: the id released; move: the mover's old id (it now holds 1).
  std::int64_t id = 0;
  std::string node, token;  // join, move: the holder
  // join: the open connections counted when id 1 was held (-1: it was free) and the table's size.
  std::int64_t open = -1, size = 0;
  std::string releaser;  // release, move: the node whose step it was
};

// "J|seq|id|node|token|open|size", "D|seq|id|releaser", "M|seq|old|node|token|releaser".
std::optional<LobbyEvent> ParseLobbyEvent(std::string_view text);

struct RelayRecord {
  char type = 'O';  // 'O', 'A' or 'C'
  std::int64_t target = 0, sender = 0;
  std::string payload;  // canonical JSON text
};

std::string EncodeRelay(const RelayRecord& record);
std::optional<RelayRecord> ParseRelay(std::string_view text);

}  // namespace switchboard
