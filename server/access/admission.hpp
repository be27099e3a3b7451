#pragma once
// What the access checks decide about one request on the WebSocket route.

#include <optional>
#include <string>

#include "common/counters.hpp"

namespace switchboard {

// What a good join token says of its client.
struct JoinIdentity {
  std::string subject;              // its `sub`; empty when it has none
  std::optional<std::string> room;  // its `room`: the one room the session may join
};

struct Admission {
  unsigned status = 0;          // 0: admitted; else the HTTP status it is answered with
  std::string reason;           // for the log: "unauthorized: token expired"
  std::string body;             // the answer's one line of plain text, line feed included
  bool close = false;           // the connection closes after the answer
  std::optional<Metric> count;  // the refusal's count
  std::string note;             // added to the request's log line: " sub=alice"
  JoinIdentity identity;        // when admitted with a token
};

}  // namespace switchboard
