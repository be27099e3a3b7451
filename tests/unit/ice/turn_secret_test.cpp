/*
 * Checks how a secret is read from a file and replaced at run time. ReadTurnSecret gives the
 * content or an Error, and TurnSecret::Load puts a new secret in force only on success, while
 * Current hands out a shared pointer to the present one. The fixture gives a test a directory of
 * its own and removes it afterwards.
 */
#include "ice/turn_secret.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace switchboard {
namespace {

class TurnSecretTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("turn-secret-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Makes a new file at each call, so several can stand in one table. Binary mode keeps line ends
  // and zero bytes as given.
  std::string Write(const std::string& content) {
    std::string path = dir_ / ("secret" + std::to_string(files_++));
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
  int files_ = 0;
};

TEST_F(TurnSecretTest, DropsOneTrailingLineEndOnly) {
  // Only "\n" or "\r\n" counts as a line end: a lone "\r" stays, and so do blanks and zero bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"north", "north"},
      {"north\n", "north"},
      {"north\r\n", "north"},
      {"north\n\n", "north\n"},
      {"north\r", "north\r"},
      {" no rth \t", " no rth \t"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [content, secret] : cases) {
    auto read = ReadTurnSecret(Write(content));
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << std::get<Error>(read).text();
    EXPECT_EQ(std::get<std::string>(read), secret);
  }
}

// The errors name the file and never its content.
TEST_F(TurnSecretTest, RefusesMissingEmptyAndOversizedFiles) {
  // One byte over the limit; the run of x lets the loop check that no content gets into the error.
  const std::string large(kMaxTurnSecretBytes + 1, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {dir_ / "none",
       "turn secret: open " + (dir_ / "none").string() + ": no such file or directory"},
      {Write(""), "the file is empty"},
      {Write("\n"), "the file is empty"},
      {Write("\r\n"), "the file is empty"},
      {Write(large), "larger than 65536 bytes"},
      {dir_.string(), "is a directory"},
  };
  for (const auto& [path, why] : cases) {
    auto read = ReadTurnSecret(path);
    ASSERT_TRUE(std::holds_alternative<Error>(read)) << path;
    EXPECT_NE(std::get<Error>(read).text().find(why), std::string::npos)
        << std::get<Error>(read).text();
    EXPECT_EQ(std::get<Error>(read).text().find("xxxx"), std::string::npos);
  }
  // The limit applies to the secret without its line end: this file has 65536 + 2 bytes and is
  // accepted.
  auto largest = ReadTurnSecret(Write(std::string(kMaxTurnSecretBytes, 'y') + "\r\n"));
  ASSERT_TRUE(std::holds_alternative<std::string>(largest));
  EXPECT_EQ(std::get<std::string>(largest).size(), kMaxTurnSecretBytes);
}

TEST_F(TurnSecretTest, AFailedLoadKeepsTheCurrentSecret) {
  TurnSecret secret;
  // Before any load Current already points to an empty string, so it can be dereferenced.
  EXPECT_EQ(*secret.Current(), "");
  ASSERT_FALSE(secret.Load(Write("north\n")));
  // Sharing ownership keeps this string alive after a later load replaces it.
  std::shared_ptr<const std::string> held = secret.Current();
  EXPECT_TRUE(static_cast<bool>(secret.Load(Write(""))));
  EXPECT_EQ(*secret.Current(), "north");
  ASSERT_FALSE(secret.Load(Write("south")));
  EXPECT_EQ(*secret.Current(), "south");
  EXPECT_EQ(*held, "north");  // a reader keeps what it took
}

}  // namespace
}  // namespace switchboard
