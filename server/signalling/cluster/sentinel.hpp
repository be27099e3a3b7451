#pragma once
// The master that sentinels know by name: asked of each sentinel in turn,
// and believed only once the server there calls itself master (a sentinel
// may not have seen a fail-over yet, and a demoted master is a replica).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <variant>

#include "common/error.hpp"
#include "signalling/cluster/redis_url.hpp"

namespace switchboard {

// `url` with the master's host and port in place of its sentinels; `url`
// itself when it names none. Each wait is bounded by `limit`. On `executor`.
// The sentinels are asked from number `first` on, which is left naming the
// one that answered: one that is down costs its wait once, not every time.
boost::asio::awaitable<std::variant<RedisUrl, Error>> FindMaster(
    boost::asio::any_io_executor executor, const RedisUrl& url, std::chrono::milliseconds limit,
    std::size_t& first);

// Where sentinel number `which` of `url` says the master is now (its
// address only, not checked); for watching a master already found.
boost::asio::awaitable<std::variant<RedisUrl, Error>> AskOneSentinel(
    boost::asio::any_io_executor executor, const RedisUrl& url, std::size_t which,
    std::chrono::milliseconds limit);

}  // namespace switchboard
