#pragma once
// Signed join tokens: JSON Web Tokens (RFC 7519) verified by libjwt with the
// key of -auth-key. The key's kind pins the one algorithm a token may use:
// a shared secret HS256, an RSA public key RS256, a P-256 public key ES256,
// so that a token signed with another algorithm ("none", or HS256 keyed
// with the public key's text) is refused before anything is verified.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace switchboard {

class JoinKey {
 public:
  // The file's bytes: a PEM public key ("-----BEGIN PUBLIC KEY-----", RSA or
  // EC on P-256) or else a shared secret, less one trailing line feed.
  // `name` (the path) is what errors call it; no error holds the key itself.
  static std::variant<std::shared_ptr<const JoinKey>, Error> FromText(std::string text,
                                                                      const std::string& name);
  static std::variant<std::shared_ptr<const JoinKey>, Error> Load(const std::string& path);

  // "HS256", "RS256" or "ES256".
  const char* algorithm() const { return algorithm_; }
  const std::string& material() const { return material_; }

 private:
  JoinKey(const char* algorithm, std::string material)
      : algorithm_(algorithm), material_(std::move(material)) {}
  const char* algorithm_;
  std::string material_;
};

enum class TokenFailure : std::uint8_t {
  none,
  missing,
  malformed,
  bad_signature,
  expired,
  not_yet_valid,
  wrong_audience,
};

// What the log line and the 401's body say of a failure: "token expired".
std::string_view TokenFailureText(TokenFailure failure);

struct TokenCheck {
  TokenFailure failure = TokenFailure::none;
  std::string detail;               // more for the log, never the token: "signed with HS256"
  std::string subject;              // the `sub` claim, when the token is good and has one
  std::optional<std::string> room;  // the `room` claim, when the token is good and has one
};

// Clock leeway on both exp and nbf.
inline constexpr std::int64_t kTokenLeewaySeconds = 30;

// Checks `token`: at most `max_bytes`, well formed, signed with `key`'s
// algorithm and key, `exp` present and not passed, `nbf` passed if present
// (both with the leeway), and, unless `audience` is empty, an `aud` that is
// that name or an array holding it. `now`: seconds since the epoch.
TokenCheck CheckToken(const JoinKey& key, std::string_view token, std::string_view audience,
                      std::int64_t now, std::size_t max_bytes);

// The token of an upgrade request: "Authorization: Bearer <token>" when
// given, else the query's first `token` parameter (percent-decoded); empty
// when there is neither.
std::string RequestToken(std::string_view authorization, std::string_view target);

// The key in use, replaced whole by a reload that succeeds.
class JoinKeys {
 public:
  Error Load(const std::string& path);
  std::shared_ptr<const JoinKey> Current() const;

 private:
  mutable std::mutex mutex_;  // held only to copy or replace the pointer
  std::shared_ptr<const JoinKey> current_;
};

}  // namespace switchboard
