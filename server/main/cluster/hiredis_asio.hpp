#pragma once
// One connection to Redis through hiredis's asynchronous API, driven by
// Asio: the context's descriptor is watched with stream_descriptor waits on
// one executor, and every call below must be made on that executor.
// Commands are pipelined in the order they are issued; each reply comes
// back to the coroutine that awaits it.

#include <hiredis/async.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "main/cluster/redis_url.hpp"

namespace switchboard {

// A reply, copied out of hiredis's reply tree.
struct RedisReply {
  enum Kind { nil, integer, text, status, error, array, lost };
  Kind kind = lost;                  // lost: the connection ended before the reply came
  long long number = 0;              // integer
  std::string str;                   // text, status, error
  std::vector<RedisReply> elements;  // array

  bool failed() const { return kind == error || kind == lost; }
  std::string describe() const;
};

class RedisConnection {
 public:
  // Calls `on_lost` (on the executor) once when the connection ends by itself.
  using LostHandler = std::function<void(const std::string& why)>;
  using MessageHandler = std::function<void(const std::string& channel, std::string message)>;

  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connects, authenticates and selects the database, within `limit`.
  static boost::asio::awaitable<std::pair<Error, std::unique_ptr<RedisConnection>>> Open(
      boost::asio::any_io_executor executor, const RedisUrl& url, std::chrono::milliseconds limit,
      LostHandler on_lost);

  // Sends a command; completes with its reply.
  boost::asio::awaitable<RedisReply> Command(std::vector<std::string> args);
  // Turns this connection into a subscriber of `channels`; every message
  // goes to `on_message` in the order Redis sent it. Completes once Redis
  // has confirmed every subscription.
  boost::asio::awaitable<Error> Subscribe(std::vector<std::string> channels,
                                          MessageHandler on_message);

 private:
  struct Watcher;
  explicit RedisConnection(boost::asio::any_io_executor executor, LostHandler on_lost);
  static void OnDisconnect(const redisAsyncContext* context, int status);
  static void OnMessage(redisAsyncContext* context, void* reply, void* self);
  int issue(const std::vector<std::string>& args, redisCallbackFn* callback, void* data);

  boost::asio::any_io_executor executor_;
  redisAsyncContext* context_ = nullptr;
  std::shared_ptr<Watcher> watcher_;
  LostHandler on_lost_;
  MessageHandler on_message_;
  std::size_t unconfirmed_ = 0;
  std::function<void()> confirmed_;
};

}  // namespace switchboard
