/*
 * Builds a TLS server context from a certificate and key on disk and publishes it for new
 * connections. Load fills a fresh context through LoadCertificate and swaps it in under the mutex
 * once everything has succeeded; Current copies the shared pointer under the same mutex, so a
 * caller's context outlives a later swap.
 */
#include "tls/tls_context.hpp"

#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace switchboard {
namespace {

namespace ssl = boost::asio::ssl;

// Only a failed open sets `error`. The reason's first letter is lowered because it follows a
// colon, as in "open a.pem: no such file or directory".
std::optional<std::string> ReadFile(const std::string& path, Error& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::string reason = std::strerror(errno);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    error = Error::Make("open " + path + ": " + reason);
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  return std::move(content).str();
}

std::shared_ptr<ssl::context> NewServerContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  // With these versions off, TLS 1.2 is the lowest a client can negotiate.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  return context;
}

}  // namespace

Error LoadCertificate(ssl::context& context, const std::string& cert_path,
                      const std::string& key_path) {
  Error error;
  std::optional<std::string> cert = ReadFile(cert_path, error);
  if (!cert) return error;
  std::optional<std::string> key = ReadFile(key_path, error);
  if (!key) return error;
  boost::system::error_code ec;
  context.use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) return Error::Make("tls: failed to load certificate " + cert_path + ": " + ec.message());
  context.use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return Error::Make("tls: failed to load private key " + key_path + ": " + ec.message());
  // Each file can parse and still belong to a different pair, so the two are compared here, before
  // a handshake depends on them.
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return Error::Make("tls: private key does not match public key");
  }
  return {};
}

Error TlsContexts::Load(const std::string& cert_path, const std::string& key_path) {
  // Files are read and parsed before the lock is taken, so Current does not wait on the disk.
  std::shared_ptr<ssl::context> fresh = NewServerContext();
  if (Error e = LoadCertificate(*fresh, cert_path, key_path)) return e;
  std::lock_guard lock(mutex_);
  // `fresh` now holds the old context. It was declared before the lock, so it is released after
  // the mutex is unlocked.
  current_.swap(fresh);
  return {};  // the old context goes when its last connection does
}

std::shared_ptr<ssl::context> TlsContexts::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace switchboard
