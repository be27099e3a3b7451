/*
 * Loads the key that join tokens are checked with, finds the token in an upgrade request, and
 * verifies it. The kind of key fixes one algorithm; CheckToken holds the token's header to it, has
 * libjwt verify the signature, and only then passes the claims to CheckClaims. RequestToken
 * supplies the token text. JoinKeys hands out the current key as a shared pointer, so a check
 * under way keeps its key while a reload swaps in another.
 */
#include "access/join_token.hpp"

#include <jansson.h>
#include <jwt.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/hex.hpp"

namespace switchboard {
namespace {

// Larger than any key file: a bound on what a wrong path can make us read.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

// Owns the root object only: what json_object_get and json_array_get return is borrowed from it
// and lives as long as it does.
struct JsonFree {
  void operator()(json_t* json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonFree>;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The algorithm a PEM public key takes, or an error saying why it takes none.
std::variant<const char*, Error> PublicKeyAlgorithm(const std::string& pem,
                                                    const std::string& name) {
  // The BIO reads the string in place, so pem has to stay alive until the key is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error::Make("auth key " + name + ": out of memory");
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) {
    return Error::Make("auth key " + name +
                       ": not a PEM public key (\"-----BEGIN PUBLIC KEY-----\", RSA or P-256)");
  }
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      return "RS256";
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t length = 0;
      // OpenSSL may report the curve under either of these names. A failed lookup ends in the same
      // error as another curve.
      if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) == 1 &&
          (std::string_view(group) == "prime256v1" || std::string_view(group) == "P-256")) {
        return "ES256";
      }
      return Error::Make("auth key " + name + ": an EC key on a curve other than P-256");
    }
    default:
      return Error::Make("auth key " + name + ": neither an RSA nor an EC public key");
  }
}

// Undoes query encoding, '+' to a space included. In "a%2Eb" the digits 2 and E give 2 * 16 + 14 =
// 46, a dot, and the index then skips both. An escape cut short, such as a final "%4", or one with
// a non-hex digit makes the whole value undecodable.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

TokenCheck Fail(TokenFailure failure, std::string detail = {}) {
  return TokenCheck{failure, std::move(detail), {}, {}};
}

// The claims, once the signature holds: the one place they are checked.
TokenCheck CheckClaims(const char* claims_text, std::string_view audience, std::int64_t now) {
  JsonPtr claims(claims_text ? json_loads(claims_text, 0, nullptr) : nullptr);
  if (!claims || !json_is_object(claims.get())) return Fail(TokenFailure::malformed, "no claims");
  const double moment = static_cast<double>(now);
  json_t* exp = json_object_get(claims.get(), "exp");
  if (!exp) return Fail(TokenFailure::malformed, "no exp claim");
  if (!json_is_number(exp)) return Fail(TokenFailure::malformed, "exp is not a number");
  // With exp 1000 and 30 seconds of leeway, the token is still good at 1029 and expired at 1030.
  if (moment >= json_number_value(exp) + kTokenLeewaySeconds) return Fail(TokenFailure::expired);
  if (json_t* nbf = json_object_get(claims.get(), "nbf")) {
    if (!json_is_number(nbf)) return Fail(TokenFailure::malformed, "nbf is not a number");
    // With nbf 1000, the token is refused at 969 and good from 970.
    if (moment + kTokenLeewaySeconds < json_number_value(nbf)) {
      return Fail(TokenFailure::not_yet_valid);
    }
  }
  TokenCheck good;
  if (json_t* sub = json_object_get(claims.get(), "sub")) {
    if (!json_is_string(sub)) return Fail(TokenFailure::malformed, "sub is not a string");
    good.subject.assign(json_string_value(sub), json_string_length(sub));
  }
  // The room the token limits its session to: a room that is not a string
  // would leave the session free to pick any, so such a token is refused.
  if (json_t* room = json_object_get(claims.get(), "room")) {
    // A JSON null is not a string either, so "room": null is refused and not read as no limit.
    if (!json_is_string(room)) return Fail(TokenFailure::malformed, "room is not a string");
    good.room.emplace(json_string_value(room), json_string_length(room));
  }
  // An empty audience turns this check off; otherwise a token without aud is refused.
  if (!audience.empty()) {
    auto names = [audience](json_t* value) {
      return json_is_string(value) &&
             std::string_view(json_string_value(value), json_string_length(value)) == audience;
    };
    json_t* aud = json_object_get(claims.get(), "aud");
    bool found = aud && names(aud);
    // The array form needs one matching entry; entries that are not strings simply do not match.
    if (aud && json_is_array(aud)) {
      for (std::size_t i = 0; i < json_array_size(aud) && !found; ++i) {
        found = names(json_array_get(aud, i));
      }
    }
    if (!found) return Fail(TokenFailure::wrong_audience);
  }
  return good;
}

}  // namespace

std::variant<std::shared_ptr<const JoinKey>, Error> JoinKey::FromText(std::string text,
                                                                      const std::string& name) {
  // Anything that holds a PEM block is a public key or nothing: taken as a
  // shared secret, the public key's text (one line or comment before it
  // would do) would let anyone who has it sign tokens.
  if (text.find("-----BEGIN") != std::string::npos) {
    auto algorithm = PublicKeyAlgorithm(text, name);
    if (auto* e = std::get_if<Error>(&algorithm)) return std::move(*e);
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<const JoinKey>(new JoinKey(std::get<const char*>(algorithm), text));
  }
  // Editors end a file with a line feed that is not part of the secret. Just one goes: further
  // line feeds, or a carriage return before it, stay in the key.
  if (text.ends_with('\n')) text.pop_back();
  if (text.empty()) return Error::Make("auth key " + name + ": the file is empty");
  return std::shared_ptr<const JoinKey>(new JoinKey("HS256", std::move(text)));
}

std::variant<std::shared_ptr<const JoinKey>, Error> JoinKey::Load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error::Make("auth key " + path + ": " + std::strerror(errno));
  // One byte over the limit is asked for, so that a file of exactly 1 MiB passes and a longer one
  // shows itself without being read whole.
  std::string text(kMaxKeyFileBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means the read went wrong.
  if (file.bad()) return Error::Make("auth key " + path + ": cannot be read");
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxKeyFileBytes)
    return Error::Make("auth key " + path + ": larger than 1 MiB");
  return FromText(std::move(text), path);
}

std::string_view TokenFailureText(TokenFailure failure) {
  // No default case, so that a compiler can warn when a new failure has no text.
  switch (failure) {
    case TokenFailure::none:
      return "token accepted";
    case TokenFailure::missing:
      return "no token";
    case TokenFailure::malformed:
      return "malformed token";
    case TokenFailure::bad_signature:
      return "bad signature";
    case TokenFailure::expired:
      return "token expired";
    case TokenFailure::not_yet_valid:
      return "token not yet valid";
    case TokenFailure::wrong_audience:
      return "wrong audience";
  }
  return "token refused";
}

// The order matters: cheap bounds first, then the algorithm, then the signature, and the claims
// last, so that nothing a token claims is acted on before its signature holds.
TokenCheck CheckToken(const JoinKey& key, std::string_view token, std::string_view audience,
                      std::int64_t now, std::size_t max_bytes) {
  if (token.empty()) return Fail(TokenFailure::missing);
  if (token.size() > max_bytes) {
    return Fail(TokenFailure::malformed, "longer than " + std::to_string(max_bytes) + " bytes");
  }
  const std::string text(token);
  // libjwt gets a C string and would stop at the first NUL, checking less than was sent. A "%00"
  // in the query can decode to one.
  if (text.find('\0') != std::string::npos) return Fail(TokenFailure::malformed);
  // Read without a key first, to tell a token that is not one from one
  // signed otherwise, and to refuse every algorithm but the key's before
  // libjwt verifies with the algorithm the token names.
  jwt_t* parsed = nullptr;
  if (jwt_decode(&parsed, text.c_str(), nullptr, 0) != 0 || !parsed) {
    return Fail(TokenFailure::malformed);
  }
  JwtPtr unverified(parsed);
  const char* named = jwt_get_header(unverified.get(), "alg");
  if (!named || std::strcmp(named, key.algorithm()) != 0) {
    // Only a name libjwt knows reaches the log; other text from the unverified header is replaced
    // by a fixed phrase.
    jwt_alg_t known = named ? jwt_str_alg(named) : JWT_ALG_INVAL;
    std::string shown = known == JWT_ALG_INVAL ? "an unknown algorithm" : jwt_alg_str(known);
    return Fail(TokenFailure::bad_signature,
                "signed with " + shown + ", the key takes " + key.algorithm() + " only");
  }
  jwt_t* checked = nullptr;
  const auto* material = reinterpret_cast<const unsigned char*>(key.material().data());
  // This second decode, now with the key, is the one that verifies the signature.
  if (jwt_decode(&checked, text.c_str(), material, static_cast<int>(key.material().size())) != 0 ||
      !checked) {
    return Fail(TokenFailure::bad_signature);
  }
  JwtPtr verified(checked);
  // The earlier comparison read a separate, unverified parse; this one asks the verified token
  // itself.
  if (jwt_str_alg(key.algorithm()) != jwt_get_alg(verified.get())) {
    return Fail(TokenFailure::bad_signature);
  }
  // No header extension is understood here, so one listed as critical
  // makes the token one this server cannot honour.
  if (char* critical = jwt_get_headers_json(verified.get(), "crit")) {
    // libjwt returns an allocated string, which is ours to free.
    std::free(critical);
    return Fail(TokenFailure::malformed, "a critical header extension (crit) is not understood");
  }
  // A null name asks for all claims as one JSON object. CheckClaims copies what it keeps into
  // strings and takes a null text as malformed, so the buffer can be freed right after it.
  char* claims = jwt_get_grants_json(verified.get(), nullptr);
  TokenCheck result = CheckClaims(claims, audience, now);
  std::free(claims);
  return result;
}

std::string RequestToken(std::string_view authorization, std::string_view target) {
  constexpr std::string_view kBearer = "bearer ";
  // Strictly longer, so a bare "Bearer " does not count as a token. That case, another scheme, or
  // only blanks after the scheme falls through to the query.
  if (authorization.size() > kBearer.size()) {
    std::string scheme(authorization.substr(0, kBearer.size()));
    // The scheme's case does not matter: "BEARER" works too. tolower needs the unsigned cast,
    // since a negative char is undefined for it.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == kBearer) {
      std::string_view token = authorization.substr(kBearer.size());
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (!token.empty()) return std::string(token);
    }
  }
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  if (std::size_t hash = query.find('#'); hash != std::string_view::npos)
    query = query.substr(0, hash);
  // In "?room=a&token=x&token=y" the first item is skipped and x is returned; y is not looked at.
  // Names are compared as sent, before decoding. An empty "token=" also ends the search, and
  // CheckToken reports the empty result as missing.
  for (;;) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (item.starts_with("token=")) {
      // A value that does not decode is passed on as sent, to fail as malformed.
      std::optional<std::string> value = PercentDecode(item.substr(6));
      return value ? *value : std::string(item.substr(6));
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

Error JoinKeys::Load(const std::string& path) {
  auto loaded = JoinKey::Load(path);
  if (auto* e = std::get_if<Error>(&loaded)) return std::move(*e);
  // Locked only after the file is read and parsed, so a slow disk does not hold up Current. A
  // failed load has returned by now, leaving the old key in use.
  std::lock_guard lock(mutex_);
  current_ = std::get<std::shared_ptr<const JoinKey>>(std::move(loaded));
  return {};
}

// Null until a first Load has succeeded. The copy keeps its key alive after a reload replaces it,
// so callers should hold on to it for the length of a check.
std::shared_ptr<const JoinKey> JoinKeys::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace switchboard
