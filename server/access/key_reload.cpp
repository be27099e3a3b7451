/*
 * Runs a coroutine that loads the join key file again on each SIGHUP and logs the outcome, until
 * its wait fails.
 */
#include "access/key_reload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>

#include "common/awaitable.hpp"
#include "common/log.hpp"

namespace switchboard {
namespace {

using SignalSet = AwaitTuple::as_default_on_t<asio::signal_set>;

// The coroutine's frame owns path across the waits, while keys is only referenced and must outlive
// the loop.
asio::awaitable<void> ReloadOnEachHangup(JoinKeys& keys, std::string path) {
  SignalSet hangup(co_await asio::this_coro::executor, SIGHUP);
  for (;;) {
    auto [ec, signo] = co_await hangup.async_wait();
    if (ec) co_return;
    if (Error e = keys.Load(path)) {
      Log("auth key reload failed, the current key stays in use: " + e.text());
    } else {
      Log("auth key reloaded from " + path + ": new joins are checked with it");
    }
  }
}

}  // namespace

void ReloadJoinKeyOnHangup(asio::any_io_executor executor, JoinKeys& keys, std::string path) {
  asio::co_spawn(executor, ReloadOnEachHangup(keys, std::move(path)),
                 [](std::exception_ptr failure) {
                   // A SignalSet that cannot register SIGHUP throws, and the exception arrives
                   // here.
                   if (failure) Log("auth key reload stopped: it cannot wait for SIGHUP");
                 });
}

}  // namespace switchboard
