#pragma once
// Sessions on the cores of one node: a room named at connect time runs on
// the core its name hashes to, the default room where its connection was
// accepted (the cores in turn). Counts the sessions open on each core.
//
// A hash, not the load of the moment: every member of a room finds the
// room's core by its name alone, on whichever core accepted it, with no
// table of rooms to share, keep and empty; many small rooms spread over the
// cores as evenly as connections handed out in turn.

#include <atomic>
#include <cstdint>
#include <vector>

#include "app/cores.hpp"
#include "endpoint/placement.hpp"

namespace switchboard {

class CorePlacement final : public SessionPlacement {
 public:
  // `rooms_together`: a named room's sessions go to the room's core; else
  // every session stays where it was accepted, and is only counted.
  CorePlacement(Cores& cores, bool rooms_together);

  std::optional<boost::asio::any_io_executor> CoreOf(std::string_view room) override;
  void CountSession(const boost::asio::any_io_executor& core, int change) override;

  // The sessions open on each core, core 0 first.
  std::vector<std::int64_t> OpenPerCore() const;

 private:
  Cores& cores_;
  const bool rooms_together_;
  std::vector<std::atomic<std::int64_t>> open_;
};

}  // namespace switchboard
