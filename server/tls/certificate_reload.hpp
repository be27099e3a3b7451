#pragma once
// SIGHUP reads the certificate and key files again: new TLS connections get
// the new pair, open ones keep theirs. A pair that does not load leaves the
// current one in use. Either way one log line says what happened.

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "tls/tls_context.hpp"

namespace switchboard {

// Starts waiting for SIGHUP on `executor`, for the life of the process.
void ReloadCertificateOnHangup(boost::asio::any_io_executor executor, TlsContexts& contexts,
                               std::string cert_path, std::string key_path);

}  // namespace switchboard
