#pragma once
// The secret shared with the TURN servers, read from its file at start-up
// and again on SIGHUP. Its text is never logged nor put in an error.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "common/error.hpp"

namespace switchboard {

// A secret file larger than this is refused (it is a key, not a document).
inline constexpr std::size_t kMaxTurnSecretBytes = 64 * 1024;

// The file's content less one trailing line end ("\n" or "\r\n"); an error
// when it cannot be read, is empty (after that line end) or too large.
std::variant<std::string, Error> ReadTurnSecret(const std::string& path);

// The secret in use, read on every core, replaced on core 0.
class TurnSecret {
 public:
  // Reads `path`; on failure the current secret stays.
  Error Load(const std::string& path);
  // Empty before the first successful Load.
  std::shared_ptr<const std::string> Current() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> current_ = std::make_shared<const std::string>();
};

// Reloads the secret from `path` on every SIGHUP, with one log line saying
// whether it took effect, for the life of the process.
void ReloadTurnSecretOnHangup(boost::asio::any_io_executor executor, TurnSecret& secret,
                              std::string path);

}  // namespace switchboard
