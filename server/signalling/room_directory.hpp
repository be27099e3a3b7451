#pragma once
// The rooms of one process by name, each with a lock of its own, so that
// steps in different rooms never wait for each other: a room whose members
// share a core is then locked by that core alone, save for housekeeping.
// The names are spread over shards, each a map under a lock of its own held
// only to find, open or close a room; a relay holds one for a lookup alone,
// and rooms on different cores seldom meet on one.
//
// A room is open while some connection holds an id in it: it is opened by
// the step that registers its first id and closed, in the step that
// releases its last, under its shard's lock and its own. So a room found
// and locked is open and not empty unless it is marked closed, and a closed
// room is only the memory of whoever still holds a pointer to it.

#include <array>
#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/writer_first_mutex.hpp"
#include "signalling/id_rules.hpp"

namespace switchboard {

struct Room {
  explicit Room(std::string room_name) : name(std::move(room_name)) {}

  const std::string name;
  // Guards everything below: shared for lookups (a relay's route), alone
  // for steps that change the table.
  WriterFirstMutex mutex;
  IdTable table;
  // The ids each connection holds (all in this room), so that finding a
  // connection's entries needs no walk.
  std::unordered_map<boost::uuids::uuid, std::set<std::int64_t>, boost::hash<boost::uuids::uuid>>
      ids_of;
  // Set when its last id was released and the directory forgot it: a step
  // that found it before treats it as gone.
  bool closed = false;
};

class RoomDirectory {
 public:
  // The open room of that name, or none; look at `closed` once it is locked.
  std::shared_ptr<Room> Find(const std::string& name) const;
  // The rooms open on the node.
  std::size_t OpenCount() const { return open_.load(std::memory_order_relaxed); }

  enum class Opening {
    opened,        // `first` ran on the new room
    already_open,  // a room of that name is open: find it and join it
    too_many,      // `max_rooms` are open: `open_seen` says how many
  };
  // Opens a room of that name, when none is open and fewer than `max_rooms`
  // are, and runs `first` on it under its lock: the step that registers its
  // first id, seen by no other step before it ends.
  Opening Open(const std::string& name, std::size_t max_rooms,
               const std::function<void(Room&)>& first, std::size_t& open_seen);

  // Runs `step` on the open room of that name (none when there is none)
  // under its lock and its shard's, and closes the room after it if it left
  // the table empty: the steps that release ids.
  void Change(const std::string& name, const std::function<void(Room*)>& step);

 private:
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms;
  };
  static constexpr std::size_t kShards = 256;

  Shard& ShardOf(const std::string& name) const;
  // Counts one more room open, unless `max_rooms` are.
  bool CountOneMore(std::size_t max_rooms, std::size_t& open_seen);
  void CloseLocked(Shard& shard, Room& room);

  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace switchboard
