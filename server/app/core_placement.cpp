/*
 * Picks a core for a named room through Cores and keeps one relaxed atomic counter per core, which
 * any thread may change or read.
 */
#include "app/core_placement.hpp"

#include "endpoint/default_room.hpp"

namespace switchboard {

CorePlacement::CorePlacement(Cores& cores, bool rooms_together)
    : cores_(cores), rooms_together_(rooms_together), open_(cores.size()) {}

std::optional<boost::asio::any_io_executor> CorePlacement::CoreOf(std::string_view room) {
  if (!rooms_together_ || room == kDefaultRoom) return std::nullopt;
  return cores_.ForName(room);
}

void CorePlacement::CountSession(const boost::asio::any_io_executor& core, int change) {
  const unsigned index = cores_.IndexOf(core);
  // IndexOf gives size() for an executor of no core, and such a change is dropped.
  if (index < open_.size()) open_[index].fetch_add(change, std::memory_order_relaxed);
}

std::vector<std::int64_t> CorePlacement::OpenPerCore() const {
  std::vector<std::int64_t> open;
  open.reserve(open_.size());
  // Counters are read one by one, so the result is no single moment's picture.
  for (const auto& count : open_) open.push_back(count.load(std::memory_order_relaxed));
  return open;
}

}  // namespace switchboard
