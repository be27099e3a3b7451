#include "signalling/cluster/lobby_view.hpp"

namespace switchboard {

void LobbyView::Reset(std::string self, std::int64_t seq, std::map<std::int64_t, Holder> table) {
  Clear();
  self_ = std::move(self);
  seq_ = snapshot_seq_ = seq;
  for (auto& [id, holder] : table) Set(id, std::move(holder));
}

void LobbyView::ResetRoom(std::string self, std::string room, std::int64_t seq, std::int64_t last,
                          std::map<std::int64_t, Holder> table) {
  Reset(std::move(self), seq, std::move(table));
  room_ = std::move(room);
  last_ = last;
}

void LobbyView::Clear() {
  table_.clear();
  local_.clear();
  ids_of_.clear();
  holders_.clear();
  per_node_.clear();
  seq_ = snapshot_seq_ = last_ = 0;
  past_snapshot_ = false;
}

const Holder* LobbyView::Find(std::int64_t id) const {
  auto found = table_.find(id);
  return found == table_.end() ? nullptr : &found->second;
}

std::vector<std::int64_t> LobbyView::IdsOf(const std::string& token) const {
  auto ids = ids_of_.find(token);
  if (ids == ids_of_.end()) return {};
  return {ids->second.begin(), ids->second.end()};
}

std::optional<std::int64_t> LobbyView::LowestIdOf(const std::string& token) const {
  auto ids = ids_of_.find(token);
  if (ids == ids_of_.end()) return std::nullopt;
  return *ids->second.begin();
}

std::optional<std::int64_t> LobbyView::LowestIdOfHolder(std::string_view holder) const {
  auto ids = holders_.find(holder);
  if (ids == holders_.end()) return std::nullopt;
  return *ids->second.begin();
}

void LobbyView::Set(std::int64_t id, Holder holder) {
  Erase(id);
  if (holder.node == self_) {
    local_[id] = holder.token;
    ids_of_[holder.token].insert(id);
  }
  holders_[holder.node + "|" + holder.token].insert(id);
  ++per_node_[holder.node];
  table_.emplace(id, std::move(holder));
}

void LobbyView::Erase(std::int64_t id) {
  auto found = table_.find(id);
  if (found == table_.end()) return;
  const Holder& holder = found->second;
  if (holder.node == self_) {
    auto ids = ids_of_.find(holder.token);
    ids->second.erase(id);
    if (ids->second.empty()) ids_of_.erase(ids);
    local_.erase(id);
  }
  if (auto ids = holders_.find(holder.node + "|" + holder.token); ids != holders_.end()) {
    ids->second.erase(id);
    if (ids->second.empty()) holders_.erase(ids);
  }
  if (auto held = per_node_.find(holder.node); held != per_node_.end() && --held->second == 0)
    per_node_.erase(held);
  table_.erase(found);
}

// Every entry held here hears of it, one message per entry, as in one process.
void LobbyView::TellLocal(const Envelope& msg, std::int64_t except, ViewEffects& effects) const {
  for (const auto& [id, token] : local_) {
    if (id != except) effects.deliveries.push_back({token, msg, false});
  }
}

bool LobbyView::IsNext(const LobbyEvent& event) const {
  if (event.prev < 0) return event.seq == seq_ + 1;
  return event.seq > seq_ && (event.prev == last_ || (event.prev == 0 && table_.empty()));
}

Applied LobbyView::Apply(const LobbyEvent& event, ViewEffects& effects) {
  if (event.seq <= seq_) return past_snapshot_ ? Applied::rolled_back : Applied::stale;
  if (!IsNext(event)) return Applied::missed;
  seq_ = last_ = event.seq;
  past_snapshot_ = true;
  switch (event.kind) {
    case LobbyEvent::join:
      ApplyJoin(event, effects);
      break;
    case LobbyEvent::release:
      ApplyRelease(event, effects);
      break;
    case LobbyEvent::move:
      ApplyMove(event, effects);
      break;
    case LobbyEvent::hold:
      ApplyHold(event, effects);
      break;
  }
  return Applied::ok;
}

// The joiner's node writes the choice's lines and hands out "I", then an
// "N" for every other id: at this event the view is the table the step saw.
void LobbyView::ApplyJoin(const LobbyEvent& e, ViewEffects& effects) {
  Set(e.id, Holder{e.node, e.token});
  if (e.node == self_) {
    std::optional<std::size_t> open;
    if (e.open >= 0) open = static_cast<std::size_t>(e.open);
    effects.lines = ChoiceLines(open, static_cast<std::size_t>(e.size), e.id, room_);
    effects.deliveries.push_back({e.token, IdMessage(e.id), true});
    for (const auto& [id, holder] : table_) {
      if (id != e.id) effects.deliveries.push_back({e.token, Notification(id), true});
    }
  }
  TellLocal(Notification(e.id), e.id, effects);
}

void LobbyView::ApplyRelease(const LobbyEvent& e, ViewEffects& effects) {
  Erase(e.id);
  if (e.releaser == self_) effects.lines.push_back(ReleasedLine(e.id, room_));
  TellLocal(Departure(e.id), 0, effects);
}

// The mover's old id is released, then id 1 is its: "D" of the old id to
// the others, "I" with id 1 to the mover.
void LobbyView::ApplyMove(const LobbyEvent& e, ViewEffects& effects) {
  Erase(e.id);
  if (e.releaser == self_) effects.lines.push_back(ReleasedLine(e.id, room_));
  TellLocal(Departure(e.id), 0, effects);
  Set(1, Holder{e.node, e.token});
  if (e.node == self_) {
    for (OutputLine& line : ChoiceLines(std::nullopt, table_.size(), 1, room_))
      effects.lines.push_back(std::move(line));
    effects.deliveries.push_back({e.token, IdMessage(1), true});
  }
}

}  // namespace switchboard

namespace switchboard {

// A node back from a lost connection holds the id again. Nothing changes for
// a holder the view already had; otherwise the id's former holder, if any,
// has gone ("D"), and the new one is introduced ("N"). The holder's own node
// tells its connection of a changed id itself, once its views are in step.
void LobbyView::ApplyHold(const LobbyEvent& e, ViewEffects& effects) {
  Holder holder{e.node, e.token};
  const Holder* before = Find(e.id);
  if (before && *before == holder) return;
  if (before) TellLocal(Departure(e.id), 0, effects);
  Set(e.id, holder);
  if (e.node != self_) TellLocal(Notification(e.id), e.id, effects);
}

}  // namespace switchboard
