#pragma once
// The TLS server context: made from a PEM certificate chain and key, and
// replaced as a whole when the pair is loaded again. Each new connection
// takes the context current at its accept and keeps it; open sessions are
// not touched by a reload.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"

namespace switchboard {

// Reads the PEM certificate chain, then the PEM key, into a TLS context.
Error LoadCertificate(boost::asio::ssl::context& context, const std::string& cert_path,
                      const std::string& key_path);

class TlsContexts {
 public:
  // Makes a context from the pair at these paths; only when it loads whole
  // does it become the current one. On an error the current one stays.
  Error Load(const std::string& cert_path, const std::string& key_path);

  // The context for a new connection; null before the first Load succeeded.
  std::shared_ptr<boost::asio::ssl::context> Current() const;

 private:
  // Held only to copy or replace the pointer.
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace switchboard
