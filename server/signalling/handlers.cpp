// The signalling protocol: join, relay of offers, answers and candidates, and echo.

#include <boost/asio/bind_executor.hpp>

#include "common/counters.hpp"
#include "common/log.hpp"
#include "signalling/lobby.hpp"
#include "signalling/single_node_lobby.hpp"

namespace switchboard {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

asio::awaitable<Error> Echo(WSMsg msg, std::shared_ptr<WSPeer> sender) {
  Log("echo from " + Quoted(sender->uuid_text()));
  co_await sender->Answer(WSMsg{"echo", 0, std::move(msg.Payload)});
  co_return Error{};
}

void LogRelay(char type, const WSMsg& msg, const std::string& from) {
  switch (type) {
    case 'O':
      Log("offer from " + from + " for " + Quoted(std::to_string(msg.ID)));
      break;
    case 'A':
      Log("answer from " + from);
      break;
    default:
      Log("candidate from " + from);
      break;
  }
}

// Sends the message on to the holder of its id, stamped with the sender's id.
asio::awaitable<Error> Relay(Lobby& lobby, const char* type, WSMsg msg,
                             std::shared_ptr<WSPeer> sender) {
  if (Error out = lobby.Serving()) co_return out;
  const std::string from = Quoted(sender->uuid_text());
  LogRelay(type[0], msg, from);
  const std::int64_t target = msg.ID;
  WSMsg relayed{type, 0, std::move(msg.Payload)};
  BudgetCharge charge;
  for (;;) {
    RelayRoute route = lobby.Route(target, *sender, relayed, charge);
    switch (route.step) {
      case RelayRoute::no_target:
        CountUp(Metric::dropped_no_such_id);
        co_return Error::Make("Peer with id " + Quoted(std::to_string(target)) + " not found");
      case RelayRoute::no_sender_id:
        CountUp(Metric::dropped_sender_without_id);
        co_return Error::Make("sender " + from + " holds no network id: join first");
      case RelayRoute::over_budget:
        // The stamp is not on it yet: its digits and member name are allowed for.
        charge = co_await sender->TakeCharge(EncodedSize(relayed) + 32);
        continue;
      case RelayRoute::window_full:
        co_await route.wait->Wait(route.limit);
        continue;
      case RelayRoute::in_line:
        co_await route.wait->Wait(std::nullopt);
        break;
      case RelayRoute::forward:
        if (Error e = co_await lobby.Forward(target, route.remote, std::move(relayed))) co_return e;
        break;
      case RelayRoute::placed:
        break;
    }
    CountUp(Metric::relayed);
    co_return Error{};
  }
}

}  // namespace

std::vector<Handler> RenderHandlers(Lobby& lobby) {
  auto join = [&lobby](WSMsg, std::shared_ptr<WSPeer> sender) -> asio::awaitable<Error> {
    if (Error out = lobby.Serving()) co_return out;
    if (Error refused = lobby.RoomForAnotherId(*sender)) co_return refused;
    co_await sender->Answer(WSMsg{"J", 0, json::Value("default")});
    Log("join from " + Quoted(sender->uuid_text()));
    // The id, "I" and the "N" messages both ways, handed out in one step
    // without this session waiting for room in anyone's queue.
    if (Error failed = co_await lobby.Join(std::move(sender))) co_return failed;
    CountUp(Metric::joins);
    co_return Error{};
  };
  auto relay_as = [&lobby](const char* type) {
    return [&lobby, type](WSMsg msg, std::shared_ptr<WSPeer> sender) {
      return Relay(lobby, type, std::move(msg), std::move(sender));
    };
  };
  return {
      {"echo", Echo}, {"J", join}, {"O", relay_as("O")}, {"A", relay_as("A")}, {"C", relay_as("C")},
  };
}

RelayRoute PlaceRelay(WSPeer& holder, WSMsg& relay, BudgetCharge& charge,
                      const asio::any_io_executor& sender) {
  RelayRoute route;
  WSPeer::Placement placed = holder.PlaceAnswer(relay, charge, false, [&route, &sender] {
    route.wait = std::make_shared<RelayWait>(sender);
    return asio::bind_executor(sender, [wait = route.wait](bool) { wait->Fire(); });
  });
  route.step = placed == WSPeer::Placement::in_line       ? RelayRoute::in_line
               : placed == WSPeer::Placement::over_budget ? RelayRoute::over_budget
                                                          : RelayRoute::placed;
  return route;
}

std::vector<Handler> exampleWSServer::RenderHandler() { return RenderHandlers(*this); }

}  // namespace switchboard
