/*
 * Runs one coroutine that waits for SIGHUP, loads the certificate pair and waits again. A failed
 * load is counted and logged but does not end the loop, so a later signal can try again.
 */
#include "tls/certificate_reload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>

#include "common/awaitable.hpp"
#include "common/counters.hpp"
#include "common/log.hpp"

namespace switchboard {
namespace {

using SignalSet = AwaitTuple::as_default_on_t<asio::signal_set>;

void Reload(TlsContexts& contexts, const std::string& cert_path, const std::string& key_path) {
  if (Error e = contexts.Load(cert_path, key_path)) {
    CountUp(Metric::certificate_reload_failures);
    Log("certificate reload failed, the current certificate stays in use: " + e.text());
    return;
  }
  CountUp(Metric::certificate_reloads);
  Log("certificate reloaded from " + cert_path + " and " + key_path +
      ": new TLS connections use it");
}

// The paths are taken by value because the coroutine outlives the call that starts it; contexts is
// only referenced and must outlive the coroutine.
asio::awaitable<void> ReloadOnEachHangup(TlsContexts& contexts, std::string cert_path,
                                         std::string key_path) {
  // Made once, outside the loop, so that SIGHUP stays registered during a reload and a signal
  // arriving then is queued for the next wait.
  SignalSet hangup(co_await asio::this_coro::executor, SIGHUP);
  for (;;) {
    auto [ec, signo] = co_await hangup.async_wait();
    if (ec) co_return;
    Reload(contexts, cert_path, key_path);
  }
}

}  // namespace

void ReloadCertificateOnHangup(asio::any_io_executor executor, TlsContexts& contexts,
                               std::string cert_path, std::string key_path) {
  asio::co_spawn(executor, ReloadOnEachHangup(contexts, std::move(cert_path), std::move(key_path)),
                 [](std::exception_ptr failure) {
                   if (failure) Log("certificate reload stopped: it cannot wait for SIGHUP");
                 });
}

}  // namespace switchboard
