// The signalling protocol: join, relay of offers, answers and candidates, and echo.

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "main/registry.hpp"

namespace switchboard {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

asio::awaitable<Error> Echo(WSMsg msg, std::shared_ptr<WSPeer> sender) {
  Log("echo from " + Quoted(sender->uuid_text()));
  co_await sender->Answer(WSMsg{"echo", 0, std::move(msg.Payload)});
  co_return Error{};
}

}  // namespace

std::vector<Handler> exampleWSServer::RenderHandler() {
  auto join = [this](WSMsg, std::shared_ptr<WSPeer> sender) -> asio::awaitable<Error> {
    if (Error refused = roomForAnotherId(*sender)) co_return refused;
    co_await sender->Answer(WSMsg{"J", 0, json::Value("default")});
    Log("join from " + Quoted(sender->uuid_text()));
    // The id, "I" and the "N" messages both ways, handed out in one step
    // without this session waiting for room in anyone's queue.
    registerAndIntroduce(std::move(sender));
    CountUp(Metric::joins);
    co_return Error{};
  };
  auto relay_as = [this](const char* type) {
    return [this, type](WSMsg msg, std::shared_ptr<WSPeer> sender) {
      return relay(type, std::move(msg), std::move(sender));
    };
  };
  return {
      {"echo", Echo}, {"J", join}, {"O", relay_as("O")}, {"A", relay_as("A")}, {"C", relay_as("C")},
  };
}

// Sends the message on to the holder of its id, stamped with the sender's id.
asio::awaitable<Error> exampleWSServer::relay(const char* type, WSMsg msg,
                                              std::shared_ptr<WSPeer> sender) {
  const std::string from = Quoted(sender->uuid_text());
  switch (type[0]) {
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
  RelayEnds ends = lookupRelay(msg.ID, *sender);
  if (!ends.target) {
    CountUp(Metric::dropped_no_such_id);
    co_return Error::Make("Peer with id " + Quoted(std::to_string(msg.ID)) + " not found");
  }
  if (!ends.sender) {
    CountUp(Metric::dropped_sender_without_id);
    co_return Error::Make("sender " + from + " holds no network id: join first");
  }
  co_await ends.target->ws->Answer(WSMsg{type, ends.sender->id, std::move(msg.Payload)});
  CountUp(Metric::relayed);
  co_return Error{};
}

}  // namespace switchboard
