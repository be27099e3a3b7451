#pragma once
// Where a WebSocket session runs. A connection is served on the core that
// accepted it, unless its session names a room at connect time: then it
// moves to the room's core before the upgrade's answer, so that every member
// of the room, and all the signalling between them, is on one thread.

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string_view>

namespace switchboard {

class SessionPlacement {
 public:
  virtual ~SessionPlacement() = default;

  // The core the sessions of `room` run on; none keeps a session on the
  // core that accepted its connection. From any core.
  virtual std::optional<boost::asio::any_io_executor> CoreOf(std::string_view room) = 0;

  // A session opened (+1) or ended (-1) on `core`, for the count of open
  // sessions per core. On that core.
  virtual void CountSession(const boost::asio::any_io_executor& core, int change) = 0;
};

}  // namespace switchboard
