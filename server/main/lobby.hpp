#pragma once
// What the signalling handlers need of the id table, whichever backend
// keeps it: this process alone (`exampleWSServer`) or several nodes sharing
// one Redis (`ClusterRegistry`).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/awaitable.hpp"
#include "common/error.hpp"
#include "endpoint/server.hpp"

namespace switchboard {

// A relay's sender waiting for room, on its own executor; woken from any thread.
class RelayWait : public std::enable_shared_from_this<RelayWait> {
 public:
  explicit RelayWait(asio::any_io_executor executor) : timer_(std::move(executor)) {}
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

// A relay for a holder on another node, as its sender's window counted it.
struct RemoteRelay {
  std::shared_ptr<const std::string> channel;  // the holder's node's relay channel
  std::shared_ptr<const std::string> from;     // the sender, "node|token"
  std::uint64_t seq = 0, bytes = 0;
};

// What Route did with a relay.
struct RelayRoute {
  enum Step {
    no_target,     // nobody holds the target id
    no_sender_id,  // the sender holds no id
    placed,        // in the holder's queue (or dropped with a "write:" line: its session ended)
    in_line,       // waits for room in the holder's queue: wait for `wait`
    over_budget,   // the process's budget cannot spare its bytes: take a charge, route again
    window_full,   // the sender's window towards another node is full: wait, route again
    forward,       // for a holder on another node: Forward `remote`
  };
  static RelayRoute Of(Step step) {
    RelayRoute route;
    route.step = step;
    return route;
  }
  Step step = no_target;
  std::shared_ptr<RelayWait> wait;                 // in_line, window_full
  std::optional<std::chrono::milliseconds> limit;  // window_full: how long to wait at most
  RemoteRelay remote;
};

// Places a relay, stamped, in the line of a holder in this process, for
// Route to call under its lock: the holder's queue then has it in the order
// of the table's steps, whatever the sender waits for afterwards.
RelayRoute PlaceRelay(WSPeer& holder, WSMsg& relay, BudgetCharge& charge,
                      const asio::any_io_executor& sender);

class Lobby {
 public:
  virtual ~Lobby() = default;

  // Fails when the connection may not take another id.
  virtual Error RoomForAnotherId(const WSPeer& peer) const = 0;
  // Gives the connection an id: "I" to it, an "N" each way between it and
  // every other holder, as one step of the table.
  virtual boost::asio::awaitable<Error> Join(std::shared_ptr<WSPeer> peer) = 0;
  // Looks up the holder of `target` and the sender's id in one step of the
  // table; a holder in this process gets `relay`, stamped with the sender's
  // lowest id, in its line in that same step (with `charge` when it holds
  // one). A holder elsewhere is counted against the sender's window.
  virtual RelayRoute Route(std::int64_t target, const WSPeer& sender, WSMsg& relay,
                           BudgetCharge& charge) = 0;
  // Hands a relay that Route gave as `remote` to its holder's node, which stamps it.
  virtual boost::asio::awaitable<Error> Forward(std::int64_t target, const RemoteRelay& remote,
                                                WSMsg relay) = 0;
};

// The signalling handlers, in the order echo, J, O, A, C.
std::vector<Handler> RenderHandlers(Lobby& lobby);

}  // namespace switchboard
