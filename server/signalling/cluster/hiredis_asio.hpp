#pragma once
// One connection to Redis through hiredis's asynchronous API, driven by
// Asio: the context's descriptor is watched with stream_descriptor waits on
// one executor, and every call below must be made on that executor.
// Commands are pipelined in the order they are issued; each reply comes
// back to the coroutine that awaits it.
//
// Every wait has the connection's limit: the connection itself, AUTH and
// SELECT, each command's reply and the subscription's confirmation. What a
// coroutine waits for lives in a state shared with hiredis's callbacks, so
// the connection may be destroyed while a member waits: the wait then ends
// at once with a failure and touches nothing of the destroyed object.

#include <hiredis/async.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "signalling/cluster/redis_url.hpp"

namespace switchboard {

// A reply, copied out of hiredis's reply tree.
struct RedisReply {
  enum Kind { nil, integer, text, status, error, array, lost, timeout };
  Kind kind = lost;                  // lost: the connection ended before the reply came
  long long number = 0;              // integer
  std::string str;                   // text, status, error; timeout: how long it waited
  std::vector<RedisReply> elements;  // array

  bool failed() const { return kind == error || kind == lost || kind == timeout; }
  std::string describe() const;
};

// PUBLISH in Redis's wire form, built around a message written in place, so
// that a long message is not copied once more to frame it: StartPublish
// leaves room for the command's head in `out`, the message is appended
// after it, and FramePublish writes the head and the end, giving the command.
void StartPublish(std::string& out, std::string_view channel);
std::string_view FramePublish(std::string& out, std::string_view channel);

class RedisConnection {
 public:
  // Calls `on_lost` (on the executor) once when the connection ends by itself.
  using LostHandler = std::function<void(const std::string& why)>;
  // The texts are hiredis's, valid only during the call.
  using MessageHandler = std::function<void(std::string_view channel, std::string_view message)>;

  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connects, authenticates and selects the database. `limit` bounds each
  // of those waits and every later one on this connection.
  static boost::asio::awaitable<std::pair<Error, std::unique_ptr<RedisConnection>>> Open(
      boost::asio::any_io_executor executor, const RedisUrl& url, std::chrono::milliseconds limit,
      LostHandler on_lost);

  // Sends a command; completes with its reply, or with a `timeout` reply
  // once the limit has passed. A reply that comes later is dropped: replies
  // are matched to commands in the order sent, so it never reaches a later
  // command.
  boost::asio::awaitable<RedisReply> Command(std::vector<std::string> args);
  // The same without a coroutine: `done` gets the reply on `executor`.
  void Send(std::initializer_list<std::string_view> args, boost::asio::any_io_executor executor,
            std::function<void(RedisReply)> done);
  // The same for a command already in Redis's wire form (FramePublish).
  void SendFramed(std::string_view command, boost::asio::any_io_executor executor,
                  std::function<void(RedisReply)> done);
  // Turns this connection into a subscriber of `channels`; every message
  // goes to `on_message` in the order Redis sent it. Completes once Redis
  // has confirmed every subscription, or with an error after the limit.
  boost::asio::awaitable<Error> Subscribe(std::vector<std::string> channels,
                                          MessageHandler on_message);
  // Further channels for the subscriber, their messages to the same handler;
  // completes once Redis has confirmed them, or with an error after the limit.
  boost::asio::awaitable<Error> SubscribeMore(std::vector<std::string> channels);
  // Stops hearing the channels; messages already on their way may still come.
  void Unsubscribe(std::vector<std::string> channels);
  // False once the connection has ended.
  bool Connected() const;

 private:
  struct State;
  explicit RedisConnection(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace switchboard
