/*
 * Runs the steps of joining, relaying and releasing that are the same for each backend, and calls
 * the backend's virtual methods where the id table is touched. Join makes its checks, replies,
 * then has an id assigned; Relay asks Route again and again until the message is handed over or
 * refused. Housekeeping feeds closed peers to ReleaseClosed, and StopHousekeeping ends it through
 * the closed queue and a Wakeup.
 */
#include "signalling/lobby.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/counters.hpp"
#include "common/log.hpp"
#include "signalling/id_rules.hpp"

namespace switchboard {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

void LogRelay(char type, std::int64_t target, const std::string& from) {
  switch (type) {
    case 'O':
      Log("offer from " + from + " for " + Quoted(std::to_string(target)));
      break;
    case 'A':
      Log("answer from " + from);
      break;
    default:
      Log("candidate from " + from);
      break;
  }
}

}  // namespace

asio::awaitable<Error> Lobby::Join(std::shared_ptr<Peer> peer) {
  if (Error out = Serving(*peer)) co_return out;
  if (Error refused = RoomForAnotherId(*peer, IdsHeldBy(*peer), limits_.max_ids_per_connection))
    co_return refused;
  if (Error full = RoomAdmits(*peer)) co_return full;
  co_await peer->Send(Envelope{"J", 0, json::Value(peer->room())});
  Log("join from " + Quoted(peer->uuid_text()));
  // The id, "I" and the "N" messages both ways, handed out in one step
  // without this session waiting for room in anyone's queue.
  if (Error failed = co_await AssignId(std::move(peer))) co_return failed;
  CountUp(Metric::joins);
  co_return Error{};
}

asio::awaitable<Error> Lobby::Relay(const char* type, std::int64_t target,
                                    std::shared_ptr<Peer> sender, json::Value payload) {
  if (Error out = Serving(*sender)) co_return out;
  const std::string from = Quoted(sender->uuid_text());
  LogRelay(type[0], target, from);
  Envelope relayed{type, 0, std::move(payload)};
  // Kept across the rounds of the loop: a charge taken after one Route is offered to the next.
  BudgetCharge charge;
  // A `continue` routes again from the start, since the ids may have changed during the wait. A
  // `break` leaves only the switch and goes on to count the relay as done.
  for (;;) {
    RelayRoute routed = Route(target, *sender, relayed, charge);
    switch (routed.step) {
      case RelayRoute::no_target:
        CountUp(Metric::dropped_no_such_id);
        co_return Error::Make("Peer with id " + Quoted(std::to_string(target)) + " not found");
      case RelayRoute::no_sender_id:
        CountUp(Metric::dropped_sender_without_id);
        co_return Error::Make("sender " + from + " holds no network id: join first");
      case RelayRoute::sender_id_untold:
        CountUp(Metric::dropped_sender_without_id);
        co_return Error::Make("relay not delivered: the network id of " + from +
                              " changed while redis was away and it has not been told yet");
      case RelayRoute::over_budget:
        // The stamp is not on it yet: its digits and member name are allowed for.
        charge = co_await sender->TakeCharge(EncodedSize(relayed) + 32);
        continue;
      case RelayRoute::window_full:
        // Whether it was woken or the limit passed makes no difference: Route looks at the window
        // again either way.
        co_await routed.wait->Wait(routed.limit);
        continue;
      case RelayRoute::too_large:
        CountUp(Metric::dropped_too_large);
        co_return Error::Make("relay for id " + std::to_string(target) + " not sent: its " +
                              std::to_string(relayed.payload.json().size()) +
                              " bytes are more than a relay to another node may carry (" +
                              std::to_string(limits_.cluster_node_relay_window_bytes) + ")");
      case RelayRoute::in_line:
        // The relay already has its place in the holder's queue, so this only holds the sender
        // back. Routing it again would place it twice.
        co_await routed.wait->Wait(std::nullopt);
        break;
      case RelayRoute::forward:
        // The relay is moved away here, so a failure ends the call instead of trying again.
        if (Error e = co_await routed.deliver(std::move(relayed))) co_return e;
        break;
      case RelayRoute::placed:
        break;
    }
    CountUp(Metric::relayed);
    co_return Error{};
  }
}

asio::awaitable<void> Lobby::Housekeeping() {
  // At least 1, because a batch size of 0 could bring back a count of 0, which the loop takes for
  // the end of the queue.
  const std::size_t batch_size = std::max<std::size_t>(1, limits_.removal_queue_capacity);
  std::vector<std::shared_ptr<Peer>> closed;
  for (;;) {
    // Lets go of the last batch before the wait, so that those peers are not kept alive until the
    // next close.
    closed.clear();
    if (co_await closed_peers_->PopSome(closed, batch_size) == 0) break;
    co_await ReleaseClosed(closed);
    // A wave of closes fills the queue at once, and each release tells every
    // open connection: the core's sessions get a turn between batches.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // Set before the Wakeup is looked at. StopHousekeeping creates the Wakeup before it closes the
  // queue and reads this flag after, so it either sees the flag or gets the wake.
  housekeeping_ended_ = true;
  if (housekeeping_stopped_) housekeeping_stopped_->Wake();
}

asio::awaitable<void> Lobby::StopHousekeeping() {
  housekeeping_stopped_ = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  closed_peers_->Close();
  if (!housekeeping_ended_) (void)co_await housekeeping_stopped_->Wait(std::nullopt);
}

RelayRoute PlaceRelay(Peer& holder, Envelope& relay, BudgetCharge& charge,
                      const asio::any_io_executor& sender) {
  RelayRoute route;
  // The factory writes to the local `route`, so it has to run before PlaceInLine returns. Its
  // handler holds its own reference to the Wakeup and is bound to the sender's executor, where
  // Fire must run. The bool is ignored: the sender is woken in either case.
  Peer::Placement placed = holder.PlaceInLine(relay, charge, false, [&route, &sender] {
    route.wait = std::make_shared<Wakeup>(sender);
    return asio::bind_executor(sender, [wait = route.wait](bool) { wait->Fire(); });
  });
  // Any other placement counts as placed, which leaves the sender nothing to wait for.
  route.step = placed == Peer::Placement::in_line       ? RelayRoute::in_line
               : placed == Peer::Placement::over_budget ? RelayRoute::over_budget
                                                        : RelayRoute::placed;
  return route;
}

}  // namespace switchboard
