#pragma once
// A node's copy of the lobby's id table, kept by applying the lobby's
// events in the order of their numbers. Applying an event gives what this
// node must do about it: the lines to write and the messages for its own
// connections, named by their tokens. Not thread-safe: its owner guards it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "endpoint/envelope.hpp"
#include "signalling/cluster/events.hpp"
#include "signalling/id_rules.hpp"

namespace switchboard {

// Hashes text of any kind, so that a map keyed by strings is searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct Holder {
  std::string node, token;
  friend bool operator==(const Holder&, const Holder&) = default;
};

// A message for one of this node's connections. `even_if_closed`: the
// joiner's own "I" and "N" messages, which go to it whatever its state (its
// queue drops them once closed); others go to open connections only.
struct Delivery {
  std::string token;
  Envelope msg;
  bool even_if_closed = false;
};

struct ViewEffects {
  std::vector<OutputLine> lines;
  std::vector<Delivery> deliveries;
};

// What became of an event handed to the view.
enum class Applied {
  ok,
  // Published before the snapshot, which holds its effect: ignored.
  stale,
  // Events between the last applied and this one never came: the view cannot be trusted.
  missed,
  // Its number is not above the last applied, after the view has gone past its snapshot: the
  // lobby's numbers went back (Redis lost its data or failed over), the view cannot be trusted.
  rolled_back,
};

class LobbyView {
 public:
  // Starts over from a snapshot of the table taken at event number `seq`.
  void Reset(std::string self, std::int64_t seq, std::map<std::int64_t, Holder> table);
  // The same for a named room, whose events name the one before them: the
  // snapshot was taken in the step numbered `seq` + 1, right before it, when
  // the room's last event was `last` (0: the room was empty).
  void ResetRoom(std::string self, std::string room, std::int64_t seq, std::int64_t last,
                 std::map<std::int64_t, Holder> table);
  void Clear();

  // The number of the last event applied.
  std::int64_t seq() const { return seq_; }
  // The number the snapshot was taken at: every step after it gets a higher one.
  std::int64_t snapshot_seq() const { return snapshot_seq_; }
  // Applies the event that follows seq() and gives what this node must do.
  // Events published before the snapshot may still arrive after it, but never
  // after one published later: until the first event past the snapshot,
  // those not above it are stale; after it, one not above the last applied
  // means the numbers went back.
  Applied Apply(const LobbyEvent& event, ViewEffects& effects);
  // True when the event is the next one: the number after the last applied
  // in the default room; in a named room, one naming the last applied as
  // the one before it, or the first of a room started again from empty.
  bool IsNext(const LobbyEvent& event) const;

  const std::string& self() const { return self_; }
  const std::string& room() const { return room_; }
  const Holder* Find(std::int64_t id) const;
  // The ids this node's connection `token` holds, lowest first.
  std::vector<std::int64_t> IdsOf(const std::string& token) const;
  // The lowest id of this node's connection `token`.
  std::optional<std::int64_t> LowestIdOf(const std::string& token) const;
  // The lowest id of the connection `holder` ("node|token") of any node.
  std::optional<std::int64_t> LowestIdOfHolder(std::string_view holder) const;
  // True while some connection of `node` holds an id.
  bool HoldsIds(const std::string& node) const { return per_node_.contains(node); }
  std::size_t size() const { return table_.size(); }
  const std::map<std::int64_t, Holder>& table() const { return table_; }

 private:
  void Set(std::int64_t id, Holder holder);
  void Erase(std::int64_t id);
  void TellLocal(const Envelope& msg, std::int64_t except, ViewEffects& effects) const;
  void ApplyJoin(const LobbyEvent& e, ViewEffects& effects);
  void ApplyRelease(const LobbyEvent& e, ViewEffects& effects);
  void ApplyMove(const LobbyEvent& e, ViewEffects& effects);
  void ApplyHold(const LobbyEvent& e, ViewEffects& effects);

  std::string self_;
  std::string room_{kDefaultRoom};
  std::int64_t seq_ = 0, snapshot_seq_ = 0;
  std::int64_t last_ = 0;  // a named room's: the number of the last event applied or snapshotted
  bool past_snapshot_ = false;
  std::map<std::int64_t, Holder> table_;
  std::map<std::int64_t, std::string> local_;  // ids held on this node -> token
  std::unordered_map<std::string, std::set<std::int64_t>> ids_of_;  // this node's tokens
  // Every holder's ids, by "node|token", and the number of ids each node holds.
  std::unordered_map<std::string, std::set<std::int64_t>, TextHash, std::equal_to<>> holders_;
  std::unordered_map<std::string, std::size_t> per_node_;
};

}  // namespace switchboard
