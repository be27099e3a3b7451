#include "signalling/cluster/replies.hpp"

#include <cstdlib>

namespace switchboard {

std::int64_t NumberIn(const RedisReply& reply) {
  if (reply.kind == RedisReply::integer) return reply.number;
  return std::strtoll(reply.str.c_str(), nullptr, 10);
}

std::map<std::int64_t, Holder> TableFrom(const RedisReply& pairs) {
  std::map<std::int64_t, Holder> table;
  for (std::size_t i = 0; i + 1 < pairs.elements.size(); i += 2) {
    const std::string& holder = pairs.elements[i + 1].str;
    const auto bar = holder.find('|');
    if (bar == std::string::npos) continue;
    table[NumberIn(pairs.elements[i])] = Holder{holder.substr(0, bar), holder.substr(bar + 1)};
  }
  return table;
}

Error Unreachable() { return Error::Make("the lobby's redis is unreachable"); }

}  // namespace switchboard
