/*
 * Checks that HideRedisPassword masks the password of the Redis URL inside the argument strings
 * themselves and leaves other arguments as they were. Hidden makes the call and hands back the
 * changed strings for comparison.
 */
#include "app/hidden_password.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace switchboard {
namespace {

// Runs HideRedisPassword over writable copies of `args` (argv[0] first).
std::vector<std::string> Hidden(std::vector<std::string> args, std::string_view url) {
  // The pointers go straight into the strings' own buffers, so overwritten characters show up in
  // the returned args.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  HideRedisPassword(static_cast<int>(argv.size()), argv.data(), url);
  return args;
}

TEST(HideRedisPassword, OverwritesThePasswordInEitherFormOfTheOption) {
  const std::string url = "redis://app:s3cret@h:1/2";
  EXPECT_EQ(Hidden({"sb", "-redis", url, "-ws", ":1"}, url),
            (std::vector<std::string>{"sb", "-redis", "redis://app:******@h:1/2", "-ws", ":1"}));
  EXPECT_EQ(Hidden({"sb", "--redis=" + url}, url),
            (std::vector<std::string>{"sb", "--redis=redis://app:******@h:1/2"}));
  // Each mask is as long as its password: "ab" becomes two stars, "cde" three, so the argument
  // keeps its length.
  const std::string shards = "redis://:ab@h:1,redis-sentinel://:cde@s:2,t/m";
  EXPECT_EQ(
      Hidden({"sb", "-redis", shards}, shards),
      (std::vector<std::string>{"sb", "-redis", "redis://:**@h:1,redis-sentinel://:***@s:2,t/m"}));
}

TEST(HideRedisPassword, LeavesEverythingElseAlone) {
  const std::vector<std::string> args{"sb", "-redis", "redis://app@h:1", "-cert",
                                      "redis://app@h:1x"};
  EXPECT_EQ(Hidden(args, "redis://app@h:1"), args);  // no password
  const std::vector<std::string> other{"sb", "-key", "xredis://:pw@h:1"};
  EXPECT_EQ(Hidden(other, "redis://:pw@h:1"), other);  // not the whole value
  EXPECT_EQ(Hidden({"sb"}, ""), std::vector<std::string>{"sb"});
}

}  // namespace
}  // namespace switchboard
