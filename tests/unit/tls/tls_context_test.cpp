/*
 * Checks that a load of a certificate and key replaces the current TLS context only when it
 * succeeds, and that a replaced context lives on while someone holds it. Load returns an Error
 * that tests true on failure, so ASSERT_FALSE means that the load worked.
 */
#include "tls/tls_context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace switchboard {
namespace {

namespace fs = std::filesystem;

// A throw-away self-signed pair made with the openssl command.
class Pair : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("sb-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 1 -subj /CN=test -keyout " +
        key() + " -out " + cert() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }

  fs::path dir_;
};

TEST_F(Pair, FailedLoadKeepsTheCurrentContext) {
  TlsContexts contexts;
  EXPECT_EQ(contexts.Current(), nullptr);
  ASSERT_FALSE(contexts.Load(cert(), key()));
  auto first = contexts.Current();
  ASSERT_NE(first, nullptr);

  // The temporary stream is closed at the end of this statement, so the load below reads the
  // overwritten key.
  std::ofstream(key()) << "not a key";
  Error failed = contexts.Load(cert(), key());
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.text().find("failed to load private key"), std::string::npos) << failed.text();
  EXPECT_EQ(contexts.Current(), first);

  EXPECT_TRUE(contexts.Load(cert(), (dir_ / "missing.pem").string()));
  EXPECT_EQ(contexts.Current(), first);
}

TEST_F(Pair, SuccessfulLoadReplacesItAndTheOldOneLivesOnWhileHeld) {
  TlsContexts contexts;
  ASSERT_FALSE(contexts.Load(cert(), key()));
  std::shared_ptr<boost::asio::ssl::context> held = contexts.Current();
  ASSERT_FALSE(contexts.Load(cert(), key()));
  // Because held keeps the old context alive, its address cannot be reused, and different pointers
  // prove that a new context was made.
  EXPECT_NE(contexts.Current(), held);
  EXPECT_EQ(held.use_count(), 1);  // only this connection's hold is left
}

}  // namespace
}  // namespace switchboard
