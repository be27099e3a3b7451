/*
 * Turns the name of a Redis master into an address by asking sentinels. FindMaster goes round the
 * sentinel list from `first`; for each one, AskOneSentinel opens a connection and reads the
 * address, then CheckRole opens another to that address and asks for its role. A failure at either
 * step adds a reason and moves on, so an error comes back only after a full round. The limit
 * applies to each step, not to the search as a whole.
 */
#include "signalling/cluster/sentinel.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "signalling/cluster/hiredis_asio.hpp"

namespace switchboard {
namespace asio = boost::asio;
namespace {

// The whole text must be a number from 1 to 65535: "6379" gives 6379, while "", "6379x", "0" and
// "70000" give nothing.
std::optional<int> PortOf(const std::string& text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

asio::awaitable<std::pair<Error, std::unique_ptr<RedisConnection>>> OpenQuietly(
    asio::any_io_executor executor, const RedisUrl& url, std::chrono::milliseconds limit) {
  // The callback drops the text it is given; a failure still reaches the caller through the
  // returned pair.
  co_return co_await RedisConnection::Open(std::move(executor), url, limit,
                                           [](const std::string&) {});
}

// Whether the server at `master` is a master now.
asio::awaitable<Error> CheckRole(asio::any_io_executor executor, const RedisUrl& master,
                                 std::chrono::milliseconds limit) {
  const std::string where = master.host + ":" + std::to_string(master.port);
  auto [failed, conn] = co_await OpenQuietly(executor, master, limit);
  if (failed) co_return Error::Make("master at " + where + ": " + failed.text());
  std::vector<std::string> ask{"ROLE"};
  RedisReply role = co_await conn->Command(std::move(ask));
  // ROLE answers with an array whose first element is the role. The emptiness test must come
  // before elements[0], and a reply of another kind falls through to the error.
  if (role.kind == RedisReply::array && !role.elements.empty() && role.elements[0].str == "master")
    co_return Error{};
  co_return Error::Make("the server at " + where + " is not a master (" + role.describe() + ")");
}

// Plain statements, outside any coroutine's expressions: GCC 12 mishandles
// conditional temporaries there.
void AddReason(std::string& why, const std::string& reason) {
  if (!why.empty()) why += "; ";
  why += reason;
}

}  // namespace

// GCC 12 takes the frame's own operator delete, paired with its operator new,
// for a mismatch once this coroutine is not inlined into its only caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::variant<RedisUrl, Error>> AskOneSentinel(asio::any_io_executor executor,
                                                              const RedisUrl& url,
                                                              std::size_t which,
                                                              std::chrono::milliseconds limit) {
  // The remainder lets callers count past the end: with 3 sentinels, `which` 4 asks number 1. The
  // list must not be empty, or this divides by zero.
  const HostPort& sentinel = url.sentinels[which % url.sentinels.size()];
  const std::string where = "sentinel " + sentinel.host + ":" + std::to_string(sentinel.port);
  // Only host and port are filled in; the other fields of `url` do not apply to the connection to
  // the sentinel.
  RedisUrl at;
  at.host = sentinel.host;
  at.port = sentinel.port;
  auto [failed, conn] = co_await OpenQuietly(executor, at, limit);
  if (failed) co_return Error::Make(where + ": " + failed.text());
  std::vector<std::string> ask{"SENTINEL", "get-master-addr-by-name", url.master};
  RedisReply reply = co_await conn->Command(std::move(ask));
  if (reply.kind == RedisReply::nil)
    co_return Error::Make(where + " knows no master named \"" + url.master + "\"");
  // Stays empty for a reply of the wrong shape as well as for a bad port, so past the check below
  // elements[0] exists.
  std::optional<int> port;
  if (reply.kind == RedisReply::array && reply.elements.size() == 2)
    port = PortOf(reply.elements[1].str);
  if (!port) co_return Error::Make(where + ": unexpected answer " + reply.describe());
  // The copy keeps the other settings of `url`. With its sentinels cleared it is a direct address,
  // which FindMaster would return unchanged.
  RedisUrl master = url;
  master.sentinels.clear();
  master.host = reply.elements[0].str;
  master.port = *port;
  co_return master;
}
#pragma GCC diagnostic pop

asio::awaitable<std::variant<RedisUrl, Error>> FindMaster(asio::any_io_executor executor,
                                                          const RedisUrl& url,
                                                          std::chrono::milliseconds limit,
                                                          std::size_t& first) {
  // A direct address is returned without a role check.
  if (url.sentinels.empty()) co_return url;
  std::string why;
  // With 3 sentinels and `first` 2, `which` runs 2, 3, 4 and asks numbers 2, 0, 1. The bound reads
  // `first` on each round, so it may change only on the way out.
  for (std::size_t which = first; which < first + url.sentinels.size(); ++which) {
    auto answer = co_await AskOneSentinel(executor, url, which, limit);
    if (auto* e = std::get_if<Error>(&answer)) {
      AddReason(why, e->text());
      continue;
    }
    RedisUrl master = std::get<RedisUrl>(std::move(answer));
    if (Error e = co_await CheckRole(executor, master, limit)) {
      AddReason(why, e.text());
      continue;
    }
    // Reduced so that it stays an index into the list; when the whole round fails, `first` keeps
    // its value.
    first = which % url.sentinels.size();
    co_return master;
  }
  co_return Error::Make("no master \"" + url.master + "\" found: " + why);
}

}  // namespace switchboard
