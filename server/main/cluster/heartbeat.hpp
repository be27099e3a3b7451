#pragma once
// A node's heartbeat: renews its key in Redis every interval and decides
// when the node must count itself out of the lobby: when Redis says it was
// presumed dead, or when no renewal has succeeded for the key's whole life
// (by then the others have released its ids).

#include <chrono>
#include <functional>
#include <string>

#include "common/awaitable.hpp"

namespace switchboard {

enum class BeatResult { ok, lost, no_answer };

struct HeartbeatPlan {
  std::chrono::milliseconds interval, ttl;
  // Sends one renewal; its answer comes back through `done`, at most once.
  std::function<void(std::function<void(BeatResult)> done)> beat;
  // False once the node has left the lobby: the heartbeat stops.
  std::function<bool()> current;
  // The node must count itself out, for the reason given. Called at most once.
  std::function<void(std::string reason)> out;
};

// Runs until `current` turns false or `out` has been called; on `executor`.
asio::awaitable<void> RunHeartbeat(HeartbeatPlan plan);

}  // namespace switchboard
