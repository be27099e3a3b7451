// The signalling protocol: join, relay of offers, answers and candidates, and echo.

#include "common/log.hpp"
#include "signalling/lobby.hpp"

namespace switchboard {
namespace {

asio::awaitable<Error> Echo(Envelope msg, std::shared_ptr<Peer> sender) {
  Log("echo from \"" + sender->uuid_text() + "\"");
  // The payload goes back to its sender under id 0, whatever id the message carried.
  co_await sender->Send(Envelope{"echo", 0, std::move(msg.payload)});
  co_return Error{};
}

}  // namespace

// The handlers keep a reference to the lobby, which must outlive them.
std::vector<Handler> SignallingHandlers(Lobby& lobby) {
  auto join = [&lobby](Envelope, std::shared_ptr<Peer> sender) {
    return lobby.Join(std::move(sender));
  };
  // Keeps only the pointer to `type`, so it must be given string literals. The message's id is the
  // relay's target.
  auto relay_as = [&lobby](const char* type) {
    return [&lobby, type](Envelope msg, std::shared_ptr<Peer> sender) {
      return lobby.Relay(type, msg.id, std::move(sender), std::move(msg.payload));
    };
  };
  return {
      {"echo", Echo}, {"J", join}, {"O", relay_as("O")}, {"A", relay_as("A")}, {"C", relay_as("C")},
  };
}

}  // namespace switchboard
