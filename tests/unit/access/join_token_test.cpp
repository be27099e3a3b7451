// Join tokens minted in the test with libjwt (and, for the forgeries it
// refuses to make, by hand with OpenSSL's HMAC), against keys made here.
#include "access/join_token.hpp"

#include <gtest/gtest.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace switchboard {
namespace {

// The time is passed to CheckToken, so the cases can sit exactly on a boundary, to the second,
// whenever the test runs.
constexpr std::int64_t kNow = 1'800'000'000;
// The longest token accepted here; the too_long case sends 65536 bytes and must be refused as
// malformed.
constexpr std::size_t kMaxBytes = 8192;

struct PemPair {
  std::string private_pem, public_pem;
};

// Takes ownership of `key` and frees it once both halves are written, so callers pass a freshly
// generated key and keep no pointer to it.
PemPair MakePair(EVP_PKEY* key) {
  auto write = [key](bool with_private) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (with_private) {
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(bio, key);
    }
    char* data = nullptr;
    // `data` points into the BIO's own buffer and is not terminated, so the text is copied by its
    // size before the BIO is freed.
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  };
  PemPair pair{write(true), write(false)};
  EVP_PKEY_free(key);
  return pair;
}

// Made on first use and then kept: the token's signer and the server's key must come from the same
// pair, and generating RSA keys is slow.
const PemPair& Rsa() {
  static const PemPair pair = MakePair(EVP_RSA_gen(2048));
  return pair;
}
// P-256 is the curve that ES256 requires; a key on P-384 is refused, as tested below.
const PemPair& Ec() {
  static const PemPair pair = MakePair(EVP_EC_gen("P-256"));
  return pair;
}

// Gives the parsed key of a text that must be usable. If it is not, the error is reported first
// and std::get then throws, which ends the test.
std::shared_ptr<const JoinKey> Key(const std::string& text) {
  auto key = JoinKey::FromText(text, "test.key");
  if (auto* e = std::get_if<Error>(&key)) ADD_FAILURE() << e->text();
  return std::get<std::shared_ptr<const JoinKey>>(key);
}

// A token signed by libjwt; `claims` as JSON.
std::string Mint(jwt_alg_t alg, const std::string& key, const std::string& claims) {
  jwt_t* jwt = nullptr;
  jwt_new(&jwt);
  jwt_add_grants_json(jwt, claims.c_str());
  // libjwt accepts the algorithm "none" only with a null key of length zero, so the key is left
  // out for it.
  jwt_set_alg(jwt, alg,
              alg == JWT_ALG_NONE ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
              alg == JWT_ALG_NONE ? 0 : static_cast<int>(key.size()));
  char* text = jwt_encode_str(jwt);
  // A failed encoding gives null and thus an empty token. CheckToken reports that as missing, so a
  // case expecting another result fails visibly.
  std::string token = text ? text : "";
  // The encoded text belongs to the caller and is separate from `jwt`, so both are freed.
  std::free(text);
  jwt_free(jwt);
  return token;
}

std::string Base64Url(const std::string& bytes) {
  // Four characters for every three bytes begun, plus the terminating NUL that EVP_EncodeBlock
  // writes. A 32-byte MAC needs 4 * 11 + 1 = 45; the resize leaves 44 characters, and dropping the
  // one '=' leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL alphabet differs from plain base64 in these two characters only.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// HS256 keyed with `secret` whatever it is: libjwt will not sign so with a PEM text.
std::string HmacForgery(const std::string& secret, const std::string& claims,
                        const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
  // The MAC covers the encoded header and claims with the dot between them, not the JSON itself,
  // so the same string must be both signed and sent.
  std::string signing = Base64Url(header) + "." + Base64Url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &length);
  // The MAC is raw bytes that may include zeros, so its length is passed explicitly.
  return signing + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), length));
}

// `more` is spliced in after the expiry, so it must be empty or begin with a comma.
// Claims(R"(,"aud":"game")") gives {"sub":"alice","exp":1800000060,"aud":"game"}.
std::string Claims(const std::string& more = "") {
  return R"({"sub":"alice","exp":)" + std::to_string(kNow + 60) + more + "}";
}

// One token checked against one key. An empty `audience` means that none is demanded, and the
// token's own is then ignored.
struct TokenCase {
  const char* name;
  std::string key;    // the server's key file
  std::string token;  // what the client sends
  const char* audience;
  TokenFailure failure;
};

class TokenTest : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenTest, Checks) {
  const TokenCase& c = GetParam();
  // The key is parsed anew for each case, so a key text that cannot be loaded fails here, before
  // the token is looked at.
  TokenCheck check = CheckToken(*Key(c.key), c.token, c.audience, kNow, kMaxBytes);
  EXPECT_EQ(check.failure, c.failure) << TokenFailureText(check.failure) << " " << check.detail;
  // The subject is compared only for accepted tokens; what it holds after a failure is left open.
  if (c.failure == TokenFailure::none) {
    EXPECT_EQ(check.subject, "alice");
  }
  // An empty token must be skipped: find("") returns 0, not npos, and would look like a leak.
  if (!c.token.empty()) {
    EXPECT_EQ(check.detail.find(c.token), std::string::npos) << "the detail holds the token";
  }
}

const std::string kSecret = "correct horse battery staple";
// The time as digits to splice into JSON: At(-30) is "1799999970".
std::string At(std::int64_t offset) { return std::to_string(kNow + offset); }

// The key's kind fixes the one algorithm accepted, so even a correct HS384 signature made with the
// right secret is a bad signature. Times have 30 seconds of leeway: an expiry at now - 29 passes
// and one at now - 30 does not, while a start at now + 30 passes and one at now + 31 does not. A
// token ending in its second dot has an empty signature, which is bad; without that dot it is
// malformed.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenTest,
    testing::Values(
        TokenCase{"hs256", kSecret, Mint(JWT_ALG_HS256, kSecret, Claims()), "", TokenFailure::none},
        TokenCase{"rs256", Rsa().public_pem, Mint(JWT_ALG_RS256, Rsa().private_pem, Claims()), "",
                  TokenFailure::none},
        TokenCase{"es256", Ec().public_pem, Mint(JWT_ALG_ES256, Ec().private_pem, Claims()), "",
                  TokenFailure::none},
        TokenCase{"secret_file_with_newline", kSecret + "\n",
                  Mint(JWT_ALG_HS256, kSecret, Claims()), "", TokenFailure::none},
        TokenCase{"missing", kSecret, "", "", TokenFailure::missing},
        TokenCase{"malformed", kSecret, "not.a.token", "", TokenFailure::malformed},
        TokenCase{"two_parts", kSecret, "eyJhbGciOiJIUzI1NiJ9.e30", "", TokenFailure::malformed},
        TokenCase{"critical_extension", kSecret,
                  HmacForgery(kSecret, Claims(), R"({"alg":"HS256","crit":["foo"],"foo":1})"), "",
                  TokenFailure::malformed},
        TokenCase{"too_long", kSecret, std::string(64 << 10, 'a'), "", TokenFailure::malformed},
        TokenCase{"wrong_secret", kSecret, Mint(JWT_ALG_HS256, "another", Claims()), "",
                  TokenFailure::bad_signature},
        TokenCase{"stripped_signature", kSecret, "eyJhbGciOiJIUzI1NiJ9.e30.", "",
                  TokenFailure::bad_signature},
        TokenCase{"wrong_rsa_key", Rsa().public_pem,
                  Mint(JWT_ALG_RS256, MakePair(EVP_RSA_gen(2048)).private_pem, Claims()), "",
                  TokenFailure::bad_signature},
        TokenCase{"alg_none_secret", kSecret, Mint(JWT_ALG_NONE, "", Claims()), "",
                  TokenFailure::bad_signature},
        TokenCase{"alg_none_public_key", Rsa().public_pem, Mint(JWT_ALG_NONE, "", Claims()), "",
                  TokenFailure::bad_signature},
        // libjwt alone verifies this one: HS256 keyed with the public key's own text.
        TokenCase{"hs256_keyed_with_public_key", Rsa().public_pem,
                  HmacForgery(Rsa().public_pem, Claims()), "", TokenFailure::bad_signature},
        TokenCase{"hs384_for_a_secret", kSecret, Mint(JWT_ALG_HS384, kSecret, Claims()), "",
                  TokenFailure::bad_signature},
        TokenCase{"rs384_for_an_rsa_key", Rsa().public_pem,
                  Mint(JWT_ALG_RS384, Rsa().private_pem, Claims()), "",
                  TokenFailure::bad_signature},
        TokenCase{"es256_for_an_rsa_key", Rsa().public_pem,
                  Mint(JWT_ALG_ES256, Ec().private_pem, Claims()), "", TokenFailure::bad_signature},
        TokenCase{"no_exp", kSecret, Mint(JWT_ALG_HS256, kSecret, R"({"sub":"alice"})"), "",
                  TokenFailure::malformed},
        TokenCase{"exp_not_a_number", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, R"({"sub":"alice","exp":"soon"})"), "",
                  TokenFailure::malformed},
        TokenCase{"sub_not_a_string", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, R"({"sub":7,"exp":)" + At(60) + "}"), "",
                  TokenFailure::malformed},
        TokenCase{"expired", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, R"({"sub":"alice","exp":)" + At(-30) + "}"), "",
                  TokenFailure::expired},
        TokenCase{"expired_within_leeway", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, R"({"sub":"alice","exp":)" + At(-29) + "}"), "",
                  TokenFailure::none},
        TokenCase{"fractional_exp", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, R"({"sub":"alice","exp":)" + At(0) + ".5}"), "",
                  TokenFailure::none},
        TokenCase{"not_yet_valid", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, Claims(",\"nbf\":" + At(31))), "",
                  TokenFailure::not_yet_valid},
        TokenCase{"nbf_within_leeway", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, Claims(",\"nbf\":" + At(30))), "",
                  TokenFailure::none},
        TokenCase{"audience_string", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, Claims(R"(,"aud":"game")")), "game",
                  TokenFailure::none},
        TokenCase{"audience_in_array", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, Claims(R"(,"aud":["chat","game"])")), "game",
                  TokenFailure::none},
        TokenCase{"audience_ignored_unless_asked", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, Claims(R"(,"aud":"chat")")), "", TokenFailure::none},
        TokenCase{"wrong_audience", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, Claims(R"(,"aud":["chat","gamer"])")), "game",
                  TokenFailure::wrong_audience},
        TokenCase{"no_audience", kSecret, Mint(JWT_ALG_HS256, kSecret, Claims()), "game",
                  TokenFailure::wrong_audience},
        TokenCase{"room_not_a_string", kSecret,
                  Mint(JWT_ALG_HS256, kSecret, Claims(R"(,"room":{"any":1})")), "",
                  TokenFailure::malformed}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The room claim is kept for the choice of the session's room.
TEST(TokenRoomTest, KeepsTheRoom) {
  // Signs the usual claims plus `more` with the shared secret, so the two checks differ in the
  // room claim alone.
  auto check = [](const std::string& more) {
    return CheckToken(*Key(kSecret), Mint(JWT_ALG_HS256, kSecret, Claims(more)), "", kNow,
                      kMaxBytes);
  };
  TokenCheck with_room = check(R"(,"room":"lobby-7")");
  ASSERT_EQ(with_room.failure, TokenFailure::none);
  EXPECT_EQ(with_room.room, std::optional<std::string>("lobby-7"));
  // A token without the claim gives no room at all, which differs from an empty name.
  EXPECT_EQ(check("").room, std::nullopt);
}

TEST(JoinKeyTest, KnowsTheKeysKind) {
  // The kind is read from the text itself: a public key's PEM block selects RS256 or ES256, and
  // text without one is a shared secret.
  EXPECT_STREQ(Key(kSecret)->algorithm(), "HS256");
  // Editors end a file with a line feed, which must not become part of the secret.
  EXPECT_EQ(Key(kSecret + "\n")->material(), kSecret);
  EXPECT_EQ(Key(kSecret + "\n\n")->material(), kSecret + "\n");  // one line feed only
  EXPECT_STREQ(Key(Rsa().public_pem)->algorithm(), "RS256");
  EXPECT_STREQ(Key(Ec().public_pem)->algorithm(), "ES256");
  // Text before the PEM block (a blank line, a comment) leaves it a public key.
  EXPECT_STREQ(Key("\n" + Rsa().public_pem)->algorithm(), "RS256");
  EXPECT_STREQ(Key("# join key\n" + Ec().public_pem)->algorithm(), "ES256");
  // A UTF-8 byte order mark before the block is tolerated in the same way.
  EXPECT_STREQ(Key("\xEF\xBB\xBF" + Rsa().public_pem)->algorithm(), "RS256");
}

TEST(JoinKeyTest, RefusesWhatItCannotUseWithoutShowingIt) {
  // A well-formed public key, but on a curve that ES256 does not use.
  const std::string p384 = MakePair(EVP_EC_gen("P-384")).public_pem;
  // A lone line feed is stripped and leaves an empty secret. A private key is refused where a
  // public one belongs, and so is a block whose first line is indented by a space, although whole
  // lines before the block are allowed.
  for (const std::string& bad :
       {std::string(), std::string("\n"), Rsa().private_pem, p384,
        std::string("-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n"),
        // Never a shared secret: a PEM block that does not load is refused.
        std::string("x-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n"), " " + Rsa().public_pem}) {
    auto key = JoinKey::FromText(bad, "test.key");
    ASSERT_TRUE(std::holds_alternative<Error>(key)) << bad;
    const std::string& text = std::get<Error>(key).text();
    EXPECT_TRUE(text.starts_with("auth key test.key: ")) << text;
    // The probe takes characters 30 to 49. A PEM opening line is at most 27 characters here, so
    // the probe falls in the key's body and not in a label that a message might rightly quote.
    // Shorter texts have no such stretch.
    if (bad.size() > 50) {
      EXPECT_EQ(text.find(bad.substr(30, 20)), std::string::npos) << text;
    }
  }
  // The message names the path given and the system's reason.
  auto missing = JoinKey::Load("/nonexistent/auth.key");
  ASSERT_TRUE(std::holds_alternative<Error>(missing));
  EXPECT_EQ(std::get<Error>(missing).text(),
            "auth key /nonexistent/auth.key: No such file or directory");
}

TEST(JoinKeysTest, AFailedReloadKeepsTheKey) {
  // mkstemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/join-key-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream truncates the file and closes it at the end of the statement, so the next
  // Load sees the complete new text.
  auto write = [&path](const std::string& text) { std::ofstream(path) << text; };
  JoinKeys keys;
  write("first\n");
  // An Error tests true when it is set, so false here means that the load succeeded.
  ASSERT_FALSE(keys.Load(path));
  write("");
  Error failed = keys.Load(path);
  EXPECT_TRUE(failed);
  // The refused empty file has not replaced the key, which is still the first one without its line
  // feed.
  EXPECT_EQ(keys.Current()->material(), "first");
  write("second");
  EXPECT_FALSE(keys.Load(path));
  EXPECT_EQ(keys.Current()->material(), "second");
  std::remove(path);
}

TEST(RequestTokenTest, TakesTheHeaderThenTheQuery) {
  // A bearer token in the header wins over one in the query.
  EXPECT_EQ(RequestToken("Bearer abc.def.ghi", "/play?token=q"), "abc.def.ghi");
  // The scheme's case does not matter, and blanks around the token are dropped.
  EXPECT_EQ(RequestToken("bearer   abc ", "/play"), "abc");
  // Another scheme counts as no token, and the query is used instead.
  EXPECT_EQ(RequestToken("Basic dXNlcg==", "/play?token=q"), "q");
  // The first parameter of that name wins, and its value is percent-decoded: %2E is a dot.
  EXPECT_EQ(RequestToken("", "/play?room=1&token=a%2Eb&token=second"), "a.b");
  // The parameter's name must match as a whole, not by its start or end.
  EXPECT_EQ(RequestToken("", "/play?tokens=x&xtoken=y"), "");
  EXPECT_EQ(RequestToken("", "/play?token="), "");
  EXPECT_EQ(RequestToken("", "/play"), "");
  // An invalid escape stays as written and does not empty the token.
  EXPECT_EQ(RequestToken("", "/play?token=a%zz"), "a%zz");
}

}  // namespace
}  // namespace switchboard
