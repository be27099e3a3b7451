#pragma once
// What the signalling handlers need of the id table, whichever backend
// keeps it: this process alone (`exampleWSServer`) or several nodes sharing
// one Redis (`ClusterRegistry`).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "endpoint/server.hpp"

namespace switchboard {

// Where a relay goes: to a connection of this process, or to another node.
struct RelayTarget {
  std::shared_ptr<WSPeer> local;  // null when the holder is on `node`
  std::string node;
};

// The holder of a relay's id and the sender's own id, looked up in one step.
struct RelayRoute {
  std::optional<RelayTarget> target;
  std::optional<std::int64_t> sender;  // the sender's lowest id
};

class Lobby {
 public:
  virtual ~Lobby() = default;

  // Fails when this process may not act on client input now: a node whose
  // lease in a shared lobby has lapsed. The handlers ask before they act.
  virtual Error Serving() { return {}; }

  // Fails when the connection may not take another id.
  virtual Error RoomForAnotherId(const WSPeer& peer) const = 0;
  // Gives the connection an id: "I" to it, an "N" each way between it and
  // every other holder, as one step of the table.
  virtual boost::asio::awaitable<Error> Join(std::shared_ptr<WSPeer> peer) = 0;
  virtual RelayRoute Route(std::int64_t target, const WSPeer& sender) const = 0;
  // Hands a relay for `target`, already stamped with the sender's id, to its holder on `node`.
  virtual boost::asio::awaitable<Error> Forward(const std::string& node, std::int64_t target,
                                                WSMsg msg) = 0;
};

// The signalling handlers, in the order echo, J, O, A, C.
std::vector<Handler> RenderHandlers(Lobby& lobby);

}  // namespace switchboard
