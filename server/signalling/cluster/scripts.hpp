#pragma once
// The lobby's atomic steps, as Lua scripts Redis runs one at a time. Every
// step that changes the id table publishes its events on the lobby's
// channel, each with the next number of `sb:seq`, from inside the script:
// so every node receives every change in the order of the steps.
//
// Keys: sb:ids (hash id -> "node|token"), sb:node:<node>:ids (set of the
// node's ids), sb:conn:<node>|<token> (set of one connection's ids), sb:conns (hash node -> open
// connections), sb:nodes (set), sb:alive:<node> (heartbeat, with a time to live), sb:seq (event
// number), sb:epoch (set once by the first node: a Redis that lost it was emptied), sb:settling
// (with a time to live: no id is given while it lasts, after Redis was emptied).

#include <string>
#include <string_view>

namespace switchboard {

inline constexpr std::string_view kLobbyChannel = "sb:lobby";
// A node's relay channel, on every shard: relays for its holders, of every room.
inline constexpr std::string_view kRelayChannelPrefix = "sb:relay:";
inline std::string RelayChannel(std::string_view node) {
  return std::string(kRelayChannelPrefix) + std::string(node);
}

// A room's keys and event channel: the default room's are the ones above; a
// named room's carry its name as a hash tag, "sb:{NAME}:ids", so that one
// room's keys share a slot. Its events carry, last, the number of the
// room's event before them (0: the first since the room was empty), since
// a room's numbers start again, higher, each time it fills after being empty.
// Relays of every room go on the node's relay channel, each naming its room.
std::string RoomKeyPrefix(std::string_view room);
std::string RoomLobbyChannel(std::string_view room);
// Whose events a channel this node hears carries: the room (empty when the
// channel is no room's event channel).
struct ChannelOf {
  std::string room;
};
ChannelOf ParseChannel(std::string_view channel);

struct LobbyScripts {
  // ARGV node, ttl ms, epoch proposed, open count, the epoch the node was in
  // before (empty at its start). Registers the node and gives {epoch, seq,
  // {id, holder, ...}, settling ms}: the table as of that seq, and how long
  // the lobby settles (a node from the epoch before starts it).
  static const std::string& Hello();
  // ARGV node, token, open count, epoch, and for a named room its key prefix
  // and "1" when the node wants the room's table. Gives {id, seq}, with the
  // table before the join and the number of the room's last event before it
  // when asked; or an error when the node is presumed dead (its heartbeat
  // gone), the lobby was emptied (its epoch gone or another, or the heartbeat
  // gone while it settles) or the lobby is settling.
  static const std::string& Join();
  // ARGV node, open count, for a named room its key prefix, then the tokens
  // of closed connections (all in that room): releases
  // every id each still holds (moving a holder onto id 1 if it was among
  // them) and gives, per token, how many ids it held.
  static const std::string& Release();
  // ARGV node, ttl ms, epoch, open count, the last event number the node
  // applied. Refreshes the heartbeat and reaps every node whose heartbeat has
  // gone; gives "ok"; "lost" when this node's heartbeat is gone (it was
  // presumed dead); "emptied" when the epoch is gone or another (Redis lost
  // the lobby's data), or the heartbeat is gone while the lobby settles;
  // "behind" when the event number is below the node's.
  static const std::string& Beat();
  // ARGV node, ttl ms, the epoch the node was in, the number of rooms, then
  // per room its key prefix, open count, the number of pairs and the pairs
  // (id, token) its live connections hold, the number of ids to avoid and
  // those ids (held by other nodes as far as its clients know); then other
  // nodes to watch. Gives
  // {"lost"} when the node was counted out, else {epoch, emptied (1/0),
  // per room {seq, table, {token, old id, new id, ...}}, {node, heartbeat
  // value, ...} for the nodes named and every node of the lobby, settling ms}.
  static const std::string& Resume();
  // ARGV node, releaser: releases every id of the node, in every room, and forgets it.
  static const std::string& Reap();
};

}  // namespace switchboard
