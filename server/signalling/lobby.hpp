#pragma once
// The seam between the signalling handlers and the id table, whichever
// backend keeps it: this process alone (`SingleNodeLobby`) or several nodes
// sharing it through Redis (`ClusterLobby`). The lobby's rules that do not
// depend on the backend are written here once: the join's reply and its
// bound, the relay and its waits, housekeeping. A backend gives the steps
// that touch its table.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/awaitable.hpp"
#include "common/error.hpp"
#include "common/limits.hpp"
#include "endpoint/endpoint.hpp"

namespace switchboard {

// A coroutine waiting on its own executor (a relay's sender waiting for room,
// a stop waiting for housekeeping), woken from any thread.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  const asio::any_io_executor& executor() { return timer_.get_executor(); }
  // On its executor.
  void Fire() {
    fired_ = true;
    timer_.cancel();
  }
  // From any thread.
  void Wake() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->Fire(); });
  }
  // True once woken, false when `limit` came first (none: no limit).
  asio::awaitable<bool> Wait(std::optional<std::chrono::milliseconds> limit) {
    if (fired_) co_return true;
    if (limit) {
      timer_.expires_after(*limit);
    } else {
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
    }
    co_await timer_.async_wait();
    co_return fired_;
  }

 private:
  Timer timer_;
  bool fired_ = false;
};

// What a lobby's route step did with a relay.
struct RelayRoute {
  enum Step {
    no_target,         // nobody holds the target id
    no_sender_id,      // the sender holds no id
    sender_id_untold,  // the sender's id changed and it has not been told yet
    placed,            // in the holder's queue (or dropped with a "write:" line: its session ended)
    in_line,           // waits for room in the holder's queue: wait for `wait`
    over_budget,       // the process's budget cannot spare its bytes: take a charge, route again
    window_full,       // the sender's window towards another node is full: wait, route again
    too_large,         // larger than a relay to another node may be: not sent
    forward,           // for a holder on another node: `deliver` hands it over
  };
  static RelayRoute Of(Step step) {
    RelayRoute route;
    route.step = step;
    return route;
  }
  Step step = no_target;
  std::shared_ptr<Wakeup> wait;                    // in_line, window_full
  std::optional<std::chrono::milliseconds> limit;  // window_full: how long to wait at most
  // forward: hands the relay, not yet stamped, to the holder's node, which stamps it.
  std::function<boost::asio::awaitable<Error>(Envelope)> deliver;
};

// Places a relay, stamped, in the line of a holder in this process, for
// Route to call under its lock: the holder's queue then has it in the order
// of the table's steps, whatever the sender waits for afterwards.
RelayRoute PlaceRelay(Peer& holder, Envelope& relay, BudgetCharge& charge,
                      const asio::any_io_executor& sender);

class Lobby {
 public:
  Lobby(std::shared_ptr<ClosedPeerQueue> closed_peers, const Limits& limits)
      : closed_peers_(std::move(closed_peers)), limits_(limits) {}
  virtual ~Lobby() = default;

  // Fails when this process may not act on the peer's input now: a node
  // whose lease in the lobby of the peer's room has lapsed. Nothing is done
  // for such input.
  virtual Error Serving(const Peer&) { return {}; }

  // A "J": the "J" reply (the room's name), then an id for the connection,
  // "I" to it and an "N" each way between it and every other holder of its
  // room, as one step of the table. Fails, with nothing sent, when the
  // connection holds as many ids as it may, or its room may take no more.
  boost::asio::awaitable<Error> Join(std::shared_ptr<Peer> peer);
  // An "O", "A" or "C": delivered to the holder of `target`, wherever it
  // is, stamped with the sender's lowest id; waits while the holder's queue
  // (or, across nodes, the sender's window) is full.
  boost::asio::awaitable<Error> Relay(const char* type, std::int64_t target,
                                      std::shared_ptr<Peer> sender, json::Value payload);
  // Takes closed peers off their queue, a batch at a time, and releases all
  // their ids, until the queue is closed.
  boost::asio::awaitable<void> Housekeeping();
  // Closes the queue of closed peers and completes once housekeeping has
  // released the ids of every peer that was in it (a graceful stop).
  boost::asio::awaitable<void> StopHousekeeping();

 protected:
  // The ids the connection holds now.
  virtual std::size_t IdsHeldBy(const Peer& peer) const = 0;
  // Fails when the connection's room is full, or it would be one room too
  // many: looked at before the "J" reply, so that a refused join sends nothing.
  virtual Error RoomAdmits(const Peer& peer) const = 0;
  // The backend's join step, after the "J" reply: the id, "I" and the "N" messages.
  virtual boost::asio::awaitable<Error> AssignId(std::shared_ptr<Peer> peer) = 0;
  // Looks up the holder of `target` and the sender's id in one step of the
  // table; a holder in this process gets `relay`, stamped, in its line in
  // that same step (with `charge` when it holds one).
  virtual RelayRoute Route(std::int64_t target, const Peer& sender, Envelope& relay,
                           BudgetCharge& charge) = 0;
  // Releases every id of every closed peer of the batch.
  virtual boost::asio::awaitable<void> ReleaseClosed(
      const std::vector<std::shared_ptr<Peer>>& closed) = 0;

  const std::shared_ptr<ClosedPeerQueue> closed_peers_;
  const Limits& limits_;

 private:
  std::atomic<bool> housekeeping_ended_{false};
  std::shared_ptr<Wakeup> housekeeping_stopped_;  // set before the queue is closed
};

// The signalling handlers, in the order echo, J, O, A, C.
std::vector<Handler> SignallingHandlers(Lobby& lobby);

}  // namespace switchboard
