/*
 * Lets coroutines await Redis commands and channel messages over hiredis's callback API. Open
 * connects, hooks a Watcher into the context, waits for the connect callback, then sends AUTH and
 * SELECT through Command. A command goes through issue into hiredis; its reply returns through
 * OnReply, which resumes the awaiting coroutine with a copy. Subscribe uses the same issue, but
 * its replies go to OnMessage, again and again. The Watcher's context pointer turns null when
 * hiredis frees the context; Arm, Ready, issue and the destructor check it before use.
 */
#include "main/cluster/hiredis_asio.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/awaitable.hpp"
#include "common/log.hpp"
#include "main/cluster/signal.hpp"

namespace switchboard {
namespace {

// Deep copy, needed because hiredis frees its reply tree once the callback returns. A null reply,
// which hiredis passes when the connection ends, keeps the default kind `lost`; arrays recurse
// into their elements.
RedisReply Copied(const redisReply* reply) {
  RedisReply out;
  if (reply == nullptr) return out;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::integer;
      out.number = reply->integer;
      break;
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::nil;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::array;
      out.elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i)
        out.elements.push_back(Copied(reply->element[i]));
      break;
    default:
      out.kind = reply->type == REDIS_REPLY_ERROR    ? RedisReply::error
                 : reply->type == REDIS_REPLY_STATUS ? RedisReply::status
                                                     : RedisReply::text;
      // Taken by length, so a value with zero bytes inside stays whole.
      out.str.assign(reply->str, reply->len);
  }
  return out;
}

// A command's completion, waiting in hiredis's callback list.
struct PendingReply {
  virtual ~PendingReply() = default;
  virtual void Complete(RedisReply reply) = 0;
};

template <typename Handler>
struct PendingReplyFor : PendingReply {
  explicit PendingReplyFor(Handler h) : handler(std::move(h)) {}
  // Posted, so that the awaiting coroutine never runs inside hiredis.
  void Complete(RedisReply reply) override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, asio::append(std::move(handler), std::move(reply)));
  }
  Handler handler;
};

// Takes ownership back from hiredis: the pending object dies here, after its one reply.
void OnReply(redisAsyncContext*, void* reply, void* data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  pending->Complete(Copied(static_cast<redisReply*>(reply)));
}

}  // namespace

std::string RedisReply::describe() const {
  switch (kind) {
    case lost:
      return "connection lost";
    case error:
    case status:
    case text:
      return str;
    case integer:
      return std::to_string(number);
    case nil:
      return "nil";
    case array:
      return "array of " + std::to_string(elements.size());
  }
  return {};
}

// The context's event hooks: hiredis says when it wants to read or write,
// and a wait on the descriptor calls it back when it can.
struct RedisConnection::Watcher : std::enable_shared_from_this<Watcher> {
  Watcher(asio::any_io_executor executor, redisAsyncContext* c)
      : context(c), descriptor(std::move(executor), c->c.fd) {}

  redisAsyncContext* context;  // null once hiredis has let it go
  asio::posix::stream_descriptor descriptor;
  bool reading = false, writing = false;
  // A wait is outstanding; `reading` and `writing` say only what hiredis wants, and a wait can
  // outlive that wish.
  bool read_armed = false, write_armed = false;
  Signal* connected = nullptr;  // while Open waits
  int connect_status = REDIS_ERR;
  std::string connect_error;

  // Starts at most one wait per direction. The handler's shared pointer keeps the Watcher alive
  // even when the connection is destroyed first, so a shared_ptr must own the Watcher.
  void Arm(bool write) {
    bool& armed = write ? write_armed : read_armed;
    if (armed || context == nullptr) return;
    armed = true;
    using Wait = asio::posix::descriptor_base::wait_type;
    descriptor.async_wait(write ? Wait::wait_write : Wait::wait_read,
                          [self = shared_from_this(), write](boost::system::error_code ec) {
                            self->Ready(write, ec);
                          });
  }

  // Sending shows the cycle: AddWrite arms a wait, redisAsyncHandleWrite sends, and once its
  // buffer is empty hiredis calls DelWrite, so no new wait starts.
  void Ready(bool write, boost::system::error_code ec) {
    (write ? write_armed : read_armed) = false;
    const bool& wanted = write ? writing : reading;
    if (ec || context == nullptr || !wanted) return;
    if (write) {
      redisAsyncHandleWrite(context);
    } else {
      redisAsyncHandleRead(context);
    }
    // The handle call may have freed the context or changed the flag through the hooks, so both
    // are read again; if a hook has already armed the wait, Arm does nothing.
    if (context != nullptr && wanted) Arm(write);
  }

  static Watcher& Of(void* data) { return *static_cast<Watcher*>(data); }
  static void AddRead(void* data) {
    Of(data).reading = true;
    Of(data).Arm(false);
  }
  static void DelRead(void* data) { Of(data).reading = false; }
  static void AddWrite(void* data) {
    Of(data).writing = true;
    Of(data).Arm(true);
  }
  static void DelWrite(void* data) { Of(data).writing = false; }
  // hiredis closes the descriptor itself, after this.
  static void Cleanup(void* data) {
    Watcher& w = Of(data);
    w.context = nullptr;
    w.reading = w.writing = false;
    // Release gives up the descriptor without closing it, so it isn't closed twice, and ends
    // pending waits with an error, on which Ready returns.
    if (w.descriptor.is_open()) (void)w.descriptor.release();
    // Wakes Open if the context goes away while it waits; Open then finds `context` null.
    if (w.connected) w.connected->Fire();
  }
  static void OnConnect(const redisAsyncContext* context, int status) {
    Watcher& w = Of(context->ev.data);
    w.connect_status = status;
    if (status != REDIS_OK && context->errstr) w.connect_error = context->errstr;
    if (w.connected) w.connected->Fire();
  }

  void Attach() {
    context->ev.data = this;
    context->ev.addRead = AddRead;
    context->ev.delRead = DelRead;
    context->ev.addWrite = AddWrite;
    context->ev.delWrite = DelWrite;
    context->ev.cleanup = Cleanup;
  }
};

RedisConnection::RedisConnection(asio::any_io_executor executor, LostHandler on_lost)
    : executor_(std::move(executor)), on_lost_(std::move(on_lost)) {}

RedisConnection::~RedisConnection() {
  if (watcher_ && watcher_->context != nullptr) {
    watcher_->context->data = nullptr;  // no word of a loss we cause ourselves
    // Freeing makes hiredis call the pending callbacks with a null reply, so waiting commands
    // complete as `lost`.
    redisAsyncFree(watcher_->context);
  }
}

void RedisConnection::OnDisconnect(const redisAsyncContext* context, int status) {
  auto* self = static_cast<RedisConnection*>(context->data);
  if (self == nullptr || !self->on_lost_) return;
  std::string why = status == REDIS_OK ? "closed" : context->errstr ? context->errstr : "error";
  // Posted with its own copy of the handler, so it runs outside hiredis and doesn't need this
  // connection to exist any more.
  asio::post(self->executor_, [lost = self->on_lost_, why] { lost(why); });
}

asio::awaitable<std::pair<Error, std::unique_ptr<RedisConnection>>> RedisConnection::Open(
    asio::any_io_executor executor, const RedisUrl& url, std::chrono::milliseconds limit,
    LostHandler on_lost) {
  using Result = std::pair<Error, std::unique_ptr<RedisConnection>>;
  redisAsyncContext* context = url.unix_path.empty() ? redisAsyncConnect(url.host.c_str(), url.port)
                                                     : redisAsyncConnectUnix(url.unix_path.c_str());
  if (context == nullptr) co_return Result{Error::Make("out of memory"), nullptr};
  // hiredis can return a context that has already failed; nothing owns it yet, so it is freed
  // here.
  if (context->err) {
    Error e = Error::Make(context->errstr);
    redisAsyncFree(context);
    co_return Result{std::move(e), nullptr};
  }
  std::unique_ptr<RedisConnection> conn(new RedisConnection(executor, std::move(on_lost)));
  conn->watcher_ = std::make_shared<Watcher>(executor, context);
  conn->watcher_->Attach();
  context->data = nullptr;  // silent until connected
  Signal connected(executor);
  conn->watcher_->connected = &connected;
  // Setting this callback makes hiredis ask for a write event, so Attach has to come first.
  redisAsyncSetConnectCallback(context, Watcher::OnConnect);
  redisAsyncSetDisconnectCallback(context, OnDisconnect);
  const bool in_time = co_await connected.Wait(limit);
  // `connected` is destroyed before `conn` on return, and freeing the context runs Cleanup, which
  // would otherwise fire a dead Signal.
  conn->watcher_->connected = nullptr;
  if (!in_time || conn->watcher_->connect_status != REDIS_OK || !conn->watcher_->context) {
    std::string why = !in_time ? "timed out" : conn->watcher_->connect_error;
    if (why.empty()) why = "connection failed";
    co_return Result{Error::Make(why), nullptr};
  }
  context->data = conn.get();
  if (!url.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!url.user.empty()) auth.push_back(url.user);
    auth.push_back(url.password);
    RedisReply r = co_await conn->Command(std::move(auth));
    if (r.failed()) co_return Result{Error::Make("AUTH failed: " + r.describe()), nullptr};
  }
  // A new connection starts in database 0, so that one needs no SELECT.
  if (url.db != 0) {
    std::vector<std::string> select{"SELECT", std::to_string(url.db)};
    RedisReply r = co_await conn->Command(std::move(select));
    if (r.failed()) co_return Result{Error::Make("SELECT failed: " + r.describe()), nullptr};
  }
  co_return Result{Error{}, std::move(conn)};
}

// Gives REDIS_ERR once the context is gone. hiredis formats the command into its own buffer before
// returning, so the pointers into `args` need to last only for this call; the lengths let
// arguments hold any bytes.
int RedisConnection::issue(const std::vector<std::string>& args, redisCallbackFn* callback,
                           void* data) {
  if (!watcher_ || watcher_->context == nullptr) return REDIS_ERR;
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  return redisAsyncCommandArgv(watcher_->context, callback, data, static_cast<int>(args.size()),
                               argv.data(), lengths.data());
}

asio::awaitable<RedisReply> RedisConnection::Command(std::vector<std::string> args) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(RedisReply)>(
      [this, &args](auto handler) {
        auto* pending = new PendingReplyFor<decltype(handler)>(std::move(handler));
        // On success hiredis holds `pending` until OnReply deletes it; on failure it is completed
        // as `lost` and deleted here.
        if (issue(args, OnReply, pending) != REDIS_OK) {
          pending->Complete(RedisReply{});
          delete pending;
        }
      },
      asio::use_awaitable);
}

// Confirmations and messages both arrive as arrays of three: kind, channel, then a count or the
// text. The null reply at the connection's end is ignored.
void RedisConnection::OnMessage(redisAsyncContext*, void* reply, void* data) {
  auto* self = static_cast<RedisConnection*>(data);
  const auto* r = static_cast<redisReply*>(reply);
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
  const std::string kind(r->element[0]->str, r->element[0]->len);
  if (kind == "subscribe") {
    // Two channels count 2, 1, 0, and the last confirmation fires. The exchange empties
    // `confirmed_`, so it can't run twice.
    if (self->unconfirmed_ > 0 && --self->unconfirmed_ == 0 && self->confirmed_)
      std::exchange(self->confirmed_, nullptr)();
    return;
  }
  if (kind != "message" || r->element[2]->type != REDIS_REPLY_STRING) return;
  self->on_message_(std::string(r->element[1]->str, r->element[1]->len),
                    std::string(r->element[2]->str, r->element[2]->len));
}

asio::awaitable<Error> RedisConnection::Subscribe(std::vector<std::string> channels,
                                                  MessageHandler on_message) {
  // Set before sending, as messages on one channel can arrive while others are still unconfirmed.
  on_message_ = std::move(on_message);
  unconfirmed_ = channels.size();
  Signal confirmed(executor_);
  confirmed_ = [&confirmed] { confirmed.Fire(); };
  channels.insert(channels.begin(), "SUBSCRIBE");
  if (issue(channels, OnMessage, this) != REDIS_OK) co_return Error::Make("SUBSCRIBE not sent");
  const bool done = co_await confirmed.Wait(std::chrono::seconds(5));
  // The lambda refers to the local Signal, so a confirmation that comes after the timeout must not
  // find it.
  confirmed_ = nullptr;
  if (!done || unconfirmed_ != 0) co_return Error::Make("SUBSCRIBE not confirmed");
  co_return Error{};
}

}  // namespace switchboard
