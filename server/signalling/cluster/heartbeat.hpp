#pragma once
// A node's lease in the lobby and the heartbeat that renews it.
//
// The node serves (joins, relays, upgrades) only while its lease holds. The
// lease runs from the sending of the last renewal that Redis acknowledged,
// for the heartbeat key's life less a margin: Redis set the key no earlier
// than the renewal was sent, so the lease ends at least `margin` before the
// key can run out and the others release this node's ids, and by then this
// node has ended its sessions. The node counts itself out when the lease
// lapses, or at once when Redis answers that it was presumed dead.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "common/awaitable.hpp"

namespace switchboard {

// Written on one executor, read from any thread: every check of client
// input reads it, so that a node that was frozen past its lease acts on
// nothing that waited in its sockets (the steady clock went on meanwhile).
class Lease {
 public:
  using Clock = std::chrono::steady_clock;

  Lease(std::chrono::milliseconds ttl, std::chrono::milliseconds margin)
      : ttl_(ttl), margin_(margin) {}

  // A new membership, registered by a step sent at `sent`. The node serves
  // from `serve_from` on: later than now while the lobby settles.
  void Begin(Clock::time_point sent, Clock::time_point serve_from);
  // A renewal sent at `sent` was acknowledged; an older one changes nothing.
  void Renewed(Clock::time_point sent);
  // The node was counted out: the lease ends now.
  void End();

  Clock::time_point until() const { return Clock::time_point(Clock::duration(until_.load())); }
  // The node is still in the lobby.
  bool Holds(Clock::time_point now) const { return now < until(); }
  // The node may act on client input: the lease holds and the lobby has settled.
  bool Serves(Clock::time_point now) const {
    return Holds(now) && Clock::time_point(Clock::duration(serve_from_.load())) <= now;
  }

 private:
  const std::chrono::milliseconds ttl_, margin_;
  std::atomic<Clock::rep> until_{Clock::time_point::min().time_since_epoch().count()};
  std::atomic<Clock::rep> serve_from_{Clock::time_point::max().time_since_epoch().count()};
};

// `resync`: Redis lost the lobby's data or its event numbers went back; the
// node was not counted out, but its view no longer follows the table.
enum class BeatResult { ok, lost, resync, no_answer };

struct HeartbeatPlan {
  std::chrono::milliseconds interval;
  // Renewed by the acknowledged beats; begun by the caller before the heartbeat starts.
  Lease* lease;
  // Sends one renewal; its answer comes back through `done`, at most once.
  std::function<void(std::function<void(BeatResult)> done)> beat;
  // False once the node has left the lobby: the heartbeat stops.
  std::function<bool()> current;
  // The node must count itself out, for the reason given. Called at most once.
  std::function<void(std::string reason)> out;
  // The node must take the table again (see BeatResult::resync); the
  // heartbeat stops. None: it counts itself out instead.
  std::function<void(std::string reason)> resync = {};
};

// Runs until `current` turns false or `out` has been called; on `executor`.
// `out` comes the moment the lease lapses, or as soon as a beat is answered
// "lost" (the lease has then been ended); `resync` when one is answered so.
asio::awaitable<void> RunHeartbeat(HeartbeatPlan plan);

}  // namespace switchboard
