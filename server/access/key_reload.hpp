#pragma once
// SIGHUP reads the -auth-key file again, as it does the certificate: joins
// from then on are checked with the new key, open sessions go on. A key that
// does not load leaves the current one in use. One log line says which.

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "access/join_token.hpp"

namespace switchboard {

// Starts waiting for SIGHUP on `executor`, for the life of the process.
void ReloadJoinKeyOnHangup(boost::asio::any_io_executor executor, JoinKeys& keys, std::string path);

}  // namespace switchboard
