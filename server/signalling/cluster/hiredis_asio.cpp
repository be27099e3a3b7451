#include "signalling/cluster/hiredis_asio.hpp"

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "common/awaitable.hpp"
#include "signalling/cluster/signal.hpp"

namespace switchboard {
namespace {

using Clock = std::chrono::steady_clock;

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
      out.str.assign(reply->str, reply->len);
  }
  return out;
}

RedisReply TimedOut(std::chrono::milliseconds limit) {
  RedisReply out;
  out.kind = RedisReply::timeout;
  out.str = "no answer within " + std::to_string(limit.count()) + " ms";
  return out;
}

bool IsText(const redisReply* r, std::string_view text) {
  return r->type == REDIS_REPLY_STRING && std::string_view(r->str, r->len) == text;
}

// A command's completion. hiredis's callback list owns it until the reply
// comes (or, with a null reply, until the context is freed); the
// connection's queue of deadlines points at it until it is answered or its
// time is up.
struct PendingReply {
  virtual ~PendingReply() = default;
  // Gives the awaiting coroutine its reply; called at most once.
  virtual void Complete(RedisReply reply) = 0;
  Clock::time_point deadline;
  bool queued = false;    // in the queue of deadlines
  bool answered = false;  // Complete has been called
};

template <typename Handler>
struct PendingReplyFor : PendingReply {
  explicit PendingReplyFor(Handler h) : handler(std::move(h)) {}
  // Posted, so that the awaiting coroutine never runs inside hiredis.
  void Complete(RedisReply reply) override {
    answered = true;
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, asio::append(std::move(handler), std::move(reply)));
  }
  Handler handler;
};

// What getaddrinfo says, as hiredis would have reported it.
std::string LookupError(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found) return gai_strerror(EAI_NONAME);
  if (ec == asio::error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
  if (ec == asio::error::no_recovery) return gai_strerror(EAI_FAIL);
  return ec.message();
}

// One lookup at a time: a name server that never answers holds up one
// lookup thread, however often the connection is tried again.
std::atomic<bool> lookup_in_flight{false};

// The address to connect to for `host`. getaddrinfo blocks, so a name is
// looked up on Asio's resolver thread and waited for at most `limit`; a
// lookup that outlives its wait runs on to its end, holding only its own
// state. An IPv4 address is taken first, as hiredis does.
asio::awaitable<std::pair<Error, std::string>> Resolve(asio::any_io_executor executor,
                                                       const std::string& host, int port,
                                                       std::chrono::milliseconds limit) {
  using Result = std::pair<Error, std::string>;
  boost::system::error_code not_numeric;
  (void)asio::ip::make_address(host, not_numeric);
  if (!not_numeric) co_return Result{Error{}, host};
  if (lookup_in_flight.exchange(true))
    co_return Result{Error::Make("resolving " + host + ": the last lookup has not ended"), {}};
  struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : resolver(ex), done(ex) {}
    ~Lookup() { lookup_in_flight = false; }
    asio::ip::tcp::resolver resolver;
    Signal done;
    boost::system::error_code ec;
    std::string address;
  };
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->resolver.async_resolve(
      host, std::to_string(port),
      [lookup](boost::system::error_code ec, asio::ip::tcp::resolver::results_type found) {
        lookup->ec = ec;
        for (const auto& entry : found) {
          const asio::ip::address a = entry.endpoint().address();
          if (lookup->address.empty() || a.is_v4()) lookup->address = a.to_string();
          if (a.is_v4()) break;
        }
        lookup->done.Fire();
      });
  if (!co_await lookup->done.Wait(limit)) {
    co_return Result{Error::Make("resolving " + host + ": no answer within " +
                                 std::to_string(limit.count()) + " ms"),
                     {}};
  }
  if (lookup->ec) co_return Result{Error::Make(LookupError(lookup->ec)), {}};
  if (lookup->address.empty()) co_return Result{Error::Make(gai_strerror(EAI_NONAME)), {}};
  co_return Result{Error{}, lookup->address};
}

}  // namespace

std::string RedisReply::describe() const {
  switch (kind) {
    case lost:
      return "connection lost";
    case error:
    case status:
    case text:
    case timeout:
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

// Everything hiredis's callbacks and the waiting coroutines reach: shared by
// the connection, the waits on the descriptor and on the deadline, and every
// coroutine suspended in a member, so that none of them depends on the
// connection object still being there.
struct RedisConnection::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, redisAsyncContext* c, std::chrono::milliseconds wait_limit)
      : executor(ex), context(c), descriptor(ex, c->c.fd), deadline(ex), limit(wait_limit) {}
  ~State() {
    if (descriptor.is_open()) (void)descriptor.release();  // hiredis's to close
  }

  asio::any_io_executor executor;
  redisAsyncContext* context;  // null once hiredis has let it go
  asio::posix::stream_descriptor descriptor;
  bool reading = false, writing = false;
  bool read_armed = false, write_armed = false;

  // Open's wait for the connection; fired as well when the context goes.
  std::shared_ptr<Signal> step;
  int connect_status = REDIS_ERR;
  std::string connect_error;
  // Each SUBSCRIBE sent and not yet confirmed, oldest first, with the
  // confirmations it still waits for: Redis confirms channels in the order
  // they were asked for. Fired as well when the context goes.
  struct Unconfirmed {
    std::size_t channels;
    std::shared_ptr<Signal> confirmed;
  };
  std::deque<Unconfirmed> unconfirmed;
  MessageHandler on_message;

  // Commands sent and neither answered nor timed out, oldest first. Replies
  // come in this order and every command has the same limit, so the front's
  // deadline is always the next one due.
  std::deque<PendingReply*> pending;
  Timer deadline;
  bool deadline_armed = false;
  const std::chrono::milliseconds limit;

  LostHandler on_lost;  // empty until the connection is open, and once its owner lets go

  // ---------------------------------------------------------------- the descriptor
  // hiredis says when it wants to read or write, and a wait on the
  // descriptor calls it back when it can.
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

  void Ready(bool write, boost::system::error_code ec) {
    (write ? write_armed : read_armed) = false;
    const bool& wanted = write ? writing : reading;
    if (ec || context == nullptr || !wanted) return;
    if (write) {
      redisAsyncHandleWrite(context);
    } else {
      redisAsyncHandleRead(context);
    }
    if (context != nullptr && wanted) Arm(write);
  }

  static State& Of(void* data) { return *static_cast<State*>(data); }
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
  // hiredis has run every pending callback with a null reply by now, and
  // closes the descriptor itself after this.
  static void Cleanup(void* data) {
    State& s = Of(data);
    s.context = nullptr;
    s.reading = s.writing = false;
    if (s.descriptor.is_open()) (void)s.descriptor.release();
    s.deadline.cancel();
    if (s.step) s.step->Fire();
    for (Unconfirmed& u : std::exchange(s.unconfirmed, {})) u.confirmed->Fire();
  }
  static void OnConnect(const redisAsyncContext* context, int status) {
    State& s = Of(context->ev.data);
    s.connect_status = status;
    if (status != REDIS_OK && context->errstr) s.connect_error = context->errstr;
    if (s.step) s.step->Fire();
  }
  static void OnDisconnect(const redisAsyncContext* context, int status) {
    State& s = Of(context->ev.data);
    if (!s.on_lost) return;
    std::string why = status == REDIS_OK ? "closed" : context->errstr ? context->errstr : "error";
    asio::post(s.executor, [lost = std::exchange(s.on_lost, nullptr), why] { lost(why); });
  }

  void Attach() {
    context->ev.data = this;
    context->ev.addRead = AddRead;
    context->ev.delRead = DelRead;
    context->ev.addWrite = AddWrite;
    context->ev.delWrite = DelWrite;
    context->ev.cleanup = Cleanup;
    redisAsyncSetConnectCallback(context, OnConnect);
    redisAsyncSetDisconnectCallback(context, OnDisconnect);
  }

  // ---------------------------------------------------------------- commands
  // Any range of texts: strings or views.
  template <class Args>
  int Send(const Args& args, redisCallbackFn* callback, void* data) {
    if (context == nullptr) return REDIS_ERR;
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (std::string_view a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    return redisAsyncCommandArgv(context, callback, data, static_cast<int>(args.size()),
                                 argv.data(), lengths.data());
  }

  template <class Args>
  void Issue(const Args& args, std::unique_ptr<PendingReply> reply) {
    const int sent = Send(args, OnReply, reply.get());
    Await(sent, std::move(reply));
  }

  void IssueFramed(std::string_view command, std::unique_ptr<PendingReply> reply) {
    const int sent = context == nullptr
                         ? REDIS_ERR
                         : redisAsyncFormattedCommand(context, OnReply, reply.get(), command.data(),
                                                      command.size());
    Await(sent, std::move(reply));
  }

  void Await(int sent, std::unique_ptr<PendingReply> reply) {
    if (sent != REDIS_OK) {
      reply->Complete(RedisReply{});
      return;
    }
    reply->deadline = Clock::now() + limit;
    reply->queued = true;
    pending.push_back(reply.release());  // hiredis's now
    ArmDeadline();
  }

  static void OnReply(redisAsyncContext* context, void* reply, void* data) {
    std::unique_ptr<PendingReply> done(static_cast<PendingReply*>(data));
    Of(context->ev.data).Forget(*done);
    // A reply after the deadline belongs to a command already answered: dropped.
    if (!done->answered) done->Complete(Copied(static_cast<redisReply*>(reply)));
  }

  void Forget(PendingReply& reply) {
    if (!reply.queued) return;
    reply.queued = false;
    if (pending.front() == &reply) {
      pending.pop_front();
    } else {
      pending.erase(std::find(pending.begin(), pending.end(), &reply));
    }
  }

  void ArmDeadline() {
    if (deadline_armed || pending.empty() || context == nullptr) return;
    deadline_armed = true;
    deadline.expires_at(pending.front()->deadline);
    deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->deadline_armed = false;
      if (!ec) self->Expire();
    });
  }

  // The commands whose time is up get a timeout reply; hiredis keeps their
  // places in its list, so a late reply still goes to its own command.
  void Expire() {
    const auto now = Clock::now();
    while (!pending.empty() && pending.front()->deadline <= now) {
      PendingReply* late = pending.front();
      pending.pop_front();
      late->queued = false;
      late->Complete(TimedOut(limit));
    }
    ArmDeadline();
  }

  // ---------------------------------------------------------------- the subscription
  static void OnMessage(redisAsyncContext*, void* reply, void* data) {
    State& s = Of(data);
    const auto* r = static_cast<redisReply*>(reply);
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
    if (IsText(r->element[0], "subscribe")) {
      if (!s.unconfirmed.empty() && --s.unconfirmed.front().channels == 0) {
        s.unconfirmed.front().confirmed->Fire();
        s.unconfirmed.pop_front();
      }
      return;
    }
    const redisReply* channel = r->element[1];
    const redisReply* message = r->element[2];
    if (!IsText(r->element[0], "message") || channel->type != REDIS_REPLY_STRING ||
        message->type != REDIS_REPLY_STRING || !s.on_message)
      return;
    s.on_message(std::string_view(channel->str, channel->len),
                 std::string_view(message->str, message->len));
  }
};

RedisConnection::RedisConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Every wait still pending ends now: each command with a "lost" reply (hiredis
// runs its callback with a null reply), Open's or Subscribe's step by its signal.
RedisConnection::~RedisConnection() {
  state_->on_lost = nullptr;  // no word of a loss we cause ourselves
  state_->on_message = nullptr;
  if (state_->context != nullptr) redisAsyncFree(state_->context);
}

asio::awaitable<std::pair<Error, std::unique_ptr<RedisConnection>>> RedisConnection::Open(
    asio::any_io_executor executor, const RedisUrl& url, std::chrono::milliseconds limit,
    LostHandler on_lost) {
  using Result = std::pair<Error, std::unique_ptr<RedisConnection>>;
  std::string address;
  if (url.unix_path.empty()) {
    auto [e, resolved] = co_await Resolve(executor, url.host, url.port, limit);
    if (e) co_return Result{std::move(e), nullptr};
    address = std::move(resolved);
  }
  redisAsyncContext* context = url.unix_path.empty() ? redisAsyncConnect(address.c_str(), url.port)
                                                     : redisAsyncConnectUnix(url.unix_path.c_str());
  if (context == nullptr) co_return Result{Error::Make("out of memory"), nullptr};
  if (context->err) {
    Error e = Error::Make(context->errstr);
    redisAsyncFree(context);
    co_return Result{std::move(e), nullptr};
  }
  auto state = std::make_shared<State>(executor, context, limit);
  state->Attach();
  std::unique_ptr<RedisConnection> conn(new RedisConnection(state));
  auto connected = std::make_shared<Signal>(executor);
  state->step = connected;
  const bool in_time = co_await connected->Wait(limit);
  state->step.reset();
  if (!in_time || state->connect_status != REDIS_OK || state->context == nullptr) {
    std::string why = !in_time ? "timed out" : state->connect_error;
    if (why.empty()) why = "connection failed";
    co_return Result{Error::Make(why), nullptr};
  }
  if (!url.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!url.user.empty()) auth.push_back(url.user);
    auth.push_back(url.password);
    RedisReply r = co_await conn->Command(std::move(auth));
    if (r.failed()) co_return Result{Error::Make("AUTH failed: " + r.describe()), nullptr};
  }
  if (url.db != 0) {
    std::vector<std::string> select{"SELECT", std::to_string(url.db)};
    RedisReply r = co_await conn->Command(std::move(select));
    if (r.failed()) co_return Result{Error::Make("SELECT failed: " + r.describe()), nullptr};
  }
  // Lost while it was being opened, when nobody was to be told.
  if (state->context == nullptr) co_return Result{Error::Make("connection lost"), nullptr};
  state->on_lost = std::move(on_lost);
  co_return Result{Error{}, std::move(conn)};
}

bool RedisConnection::Connected() const { return state_->context != nullptr; }

// The initiation runs before the coroutine first suspends, while the
// connection is there. It captures nothing with a destructor: GCC 12
// mishandles the lifetime of such a temporary in a co_await expression (a
// captured shared_ptr was released once too often).
asio::awaitable<RedisReply> RedisConnection::Command(std::vector<std::string> args) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(RedisReply)>(
      [state = state_.get(), &args](auto handler) {
        state->Issue(args,
                     std::make_unique<PendingReplyFor<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
}

namespace {

constexpr std::string_view kPublishHead = "*3\r\n$7\r\nPUBLISH\r\n";

// The longest head for `channel`: its length and the message's at their longest.
std::size_t PublishRoom(std::string_view channel) {
  return kPublishHead.size() + channel.size() + 2 * (1 + 20 + 2) + 2;
}

}  // namespace

void StartPublish(std::string& out, std::string_view channel) {
  out.assign(PublishRoom(channel), ' ');
}

std::string_view FramePublish(std::string& out, std::string_view channel) {
  const std::size_t room = PublishRoom(channel);
  std::string head(kPublishHead);
  head.append(1, '$').append(std::to_string(channel.size())).append("\r\n");
  head.append(channel).append("\r\n$").append(std::to_string(out.size() - room)).append("\r\n");
  out.replace(room - head.size(), head.size(), head);
  out += "\r\n";
  return std::string_view(out).substr(room - head.size());
}

void RedisConnection::SendFramed(std::string_view command, asio::any_io_executor executor,
                                 std::function<void(RedisReply)> done) {
  auto handler = asio::bind_executor(std::move(executor), std::move(done));
  state_->IssueFramed(command,
                      std::make_unique<PendingReplyFor<decltype(handler)>>(std::move(handler)));
}

void RedisConnection::Send(std::initializer_list<std::string_view> args,
                           asio::any_io_executor executor, std::function<void(RedisReply)> done) {
  auto handler = asio::bind_executor(std::move(executor), std::move(done));
  state_->Issue(args, std::make_unique<PendingReplyFor<decltype(handler)>>(std::move(handler)));
}

// Only the shared state is touched once the wait has begun: the connection
// may be gone by the time it ends.
asio::awaitable<Error> RedisConnection::Subscribe(std::vector<std::string> channels,
                                                  MessageHandler on_message) {
  state_->on_message = std::move(on_message);
  co_return co_await SubscribeMore(std::move(channels));
}

asio::awaitable<Error> RedisConnection::SubscribeMore(std::vector<std::string> channels) {
  std::shared_ptr<State> state = state_;
  auto confirmed = std::make_shared<Signal>(state->executor);
  const std::size_t count = channels.size();
  channels.insert(channels.begin(), "SUBSCRIBE");
  if (state->Send(channels, State::OnMessage, state.get()) != REDIS_OK)
    co_return Error::Make("SUBSCRIBE not sent");
  state->unconfirmed.push_back({count, confirmed});
  const bool in_time = co_await confirmed->Wait(state->limit);
  if (!in_time || state->context == nullptr) co_return Error::Make("SUBSCRIBE not confirmed");
  co_return Error{};
}

// UNSUBSCRIBE has no reply of its own: each channel's goes to the
// subscription's callback, which takes no notice of it.
void RedisConnection::Unsubscribe(std::vector<std::string> channels) {
  channels.insert(channels.begin(), "UNSUBSCRIBE");
  (void)state_->Send(channels, nullptr, nullptr);
}

}  // namespace switchboard
