/*
 * Opens, finds and closes rooms so that the shard maps, the open count and the metric change
 * together. Open and Change take the shard's lock first and the room's second, run the caller's
 * step under both, and close the room if the step left its table empty. Find locks the shard for
 * the lookup only, so its caller has to lock the room.
 */
#include "signalling/room_directory.hpp"

#include "common/counters.hpp"

namespace switchboard {

RoomDirectory::Shard& RoomDirectory::ShardOf(const std::string& name) const {
  return shards_[std::hash<std::string>{}(name) % kShards];
}

std::shared_ptr<Room> RoomDirectory::Find(const std::string& name) const {
  Shard& shard = ShardOf(name);
  std::lock_guard lock(shard.mutex);
  auto found = shard.rooms.find(name);
  return found == shard.rooms.end() ? nullptr : found->second;
}

// Rooms open in different shards at once: the count alone decides, so that
// the node never has more than max_rooms open.
bool RoomDirectory::CountOneMore(std::size_t max_rooms, std::size_t& open_seen) {
  open_seen = open_.load(std::memory_order_relaxed);
  while (open_seen < max_rooms) {
    // A failed exchange stores the current count in open_seen, so the loop tests the limit against
    // a fresh value.
    if (open_.compare_exchange_weak(open_seen, open_seen + 1, std::memory_order_relaxed))
      return true;
  }
  return false;
}

RoomDirectory::Opening RoomDirectory::Open(const std::string& name, std::size_t max_rooms,
                                           const std::function<void(Room&)>& first,
                                           std::size_t& open_seen) {
  Shard& shard = ShardOf(name);
  std::lock_guard shard_lock(shard.mutex);
  if (shard.rooms.contains(name)) return Opening::already_open;
  if (!CountOneMore(max_rooms, open_seen)) return Opening::too_many;
  auto room = std::make_shared<Room>(name);
  shard.rooms.emplace(name, room);
  CountUp(Metric::rooms_open);
  // The shard's lock is still held, so Find cannot return the new room before its first step ends.
  std::lock_guard room_lock(room->mutex);
  first(*room);
  if (room->table.empty()) CloseLocked(shard, *room);
  return Opening::opened;
}

void RoomDirectory::Change(const std::string& name, const std::function<void(Room*)>& step) {
  Shard& shard = ShardOf(name);
  std::lock_guard shard_lock(shard.mutex);
  auto found = shard.rooms.find(name);
  if (found == shard.rooms.end()) {
    step(nullptr);
    return;
  }
  // This pointer keeps the room alive once CloseLocked erases the map's; declared before
  // room_lock, it outlives the unlocking of the mutex.
  std::shared_ptr<Room> room = found->second;
  std::lock_guard room_lock(room->mutex);
  step(room.get());
  if (room->table.empty()) CloseLocked(shard, *room);
}

void RoomDirectory::CloseLocked(Shard& shard, Room& room) {
  room.closed = true;
  shard.rooms.erase(room.name);
  open_.fetch_sub(1, std::memory_order_relaxed);
  CountDown(Metric::rooms_open);
}

}  // namespace switchboard
