// The signalling protocol: join, relay of offers, answers and candidates, and echo.

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "main/lobby.hpp"
#include "main/registry.hpp"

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
  RelayRoute route = lobby.Route(msg.ID, *sender);
  if (!route.target) {
    CountUp(Metric::dropped_no_such_id);
    co_return Error::Make("Peer with id " + Quoted(std::to_string(msg.ID)) + " not found");
  }
  if (!route.sender) {
    CountUp(Metric::dropped_sender_without_id);
    co_return Error::Make("sender " + from + " holds no network id: join first");
  }
  WSMsg relayed{type, *route.sender, std::move(msg.Payload)};
  if (route.target->local) {
    co_await route.target->local->Answer(std::move(relayed));
  } else if (Error e = co_await lobby.Forward(route.target->node, msg.ID, std::move(relayed))) {
    co_return e;
  }
  CountUp(Metric::relayed);
  co_return Error{};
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

std::vector<Handler> exampleWSServer::RenderHandler() { return RenderHandlers(*this); }

}  // namespace switchboard
