#pragma once
// What the lobby's scripts answer, read: numbers, tables, and the error a
// step gives when Redis cannot be reached.

#include <cstdint>
#include <map>

#include "common/error.hpp"
#include "signalling/cluster/hiredis_asio.hpp"
#include "signalling/cluster/lobby_view.hpp"

namespace switchboard {

// An integer reply, or a number in a text reply.
std::int64_t NumberIn(const RedisReply& reply);
// HGETALL's flat list of id, "node|token" pairs.
std::map<std::int64_t, Holder> TableFrom(const RedisReply& pairs);
Error Unreachable();

}  // namespace switchboard
