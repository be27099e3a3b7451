// The signalling protocol: join, relay of offers, answers and candidates, and echo.

#include "common/log.hpp"
#include "signalling/lobby.hpp"

namespace switchboard {
namespace {

asio::awaitable<Error> Echo(WSMsg msg, std::shared_ptr<WSPeer> sender) {
  Log("echo from \"" + sender->uuid_text() + "\"");
  co_await sender->Answer(WSMsg{"echo", 0, std::move(msg.Payload)});
  co_return Error{};
}

}  // namespace

std::vector<Handler> SignallingHandlers(Lobby& lobby) {
  auto join = [&lobby](WSMsg, std::shared_ptr<WSPeer> sender) {
    return lobby.Join(std::move(sender));
  };
  auto relay_as = [&lobby](const char* type) {
    return [&lobby, type](WSMsg msg, std::shared_ptr<WSPeer> sender) {
      return lobby.Relay(type, msg.ID, std::move(sender), std::move(msg.Payload));
    };
  };
  return {
      {"echo", Echo}, {"J", join}, {"O", relay_as("O")}, {"A", relay_as("A")}, {"C", relay_as("C")},
  };
}

}  // namespace switchboard
