/*
 * Checks how Redis URLs and comma-separated shard lists are parsed, and how passwords are masked
 * for display, using tables of literal text; no server is contacted. Tcp and Sentinels build the
 * RedisUrl that a case expects, and the parsed value is compared with it as a whole. Both parsers
 * return a variant of a value or an Error, so each test settles which alternative is held before
 * it reads one.
 */
#include "signalling/cluster/redis_url.hpp"

#include <gtest/gtest.h>

namespace switchboard {
namespace {

RedisUrl Tcp(std::string host, int port, std::string user = "", std::string password = "",
             int db = 0) {
  return RedisUrl{std::move(host), port, "", std::move(user), std::move(password), db};
}

RedisUrl Sentinels(std::vector<HostPort> at, std::string master, std::string password = "") {
  // Host stays empty and port keeps 6379, because a Sentinel URL puts its addresses in the list
  // and leaves these two fields at their defaults.
  RedisUrl url{"", 6379, "", "", std::move(password), 0};
  url.sentinels = std::move(at);
  url.master = std::move(master);
  return url;
}

TEST(ParseRedisUrl, ReadsEveryForm) {
  const struct {
    const char* text;
    RedisUrl url;
  } cases[] = {
      {"redis://127.0.0.1:6380", Tcp("127.0.0.1", 6380)},
      {"redis://localhost", Tcp("localhost", 6379)},
      {"redis://h:1/3", Tcp("h", 1, "", "", 3)},
      {"redis://h:1/", Tcp("h", 1)},
      {"redis://:secret@h:2", Tcp("h", 2, "", "secret")},
      {"redis://app:secret@h:2/1", Tcp("h", 2, "app", "secret", 1)},
      {"redis://app@h:2", Tcp("h", 2, "app", "")},
      {"redis://u:p%40ss%3Aw@h:2", Tcp("h", 2, "u", "p@ss:w")},
      {"redis://u:a@b@h:2", Tcp("h", 2, "u", "a@b")},
      {"redis://[::1]:7000", Tcp("::1", 7000)},
      {"redis://[::1]", Tcp("::1", 6379)},
      {"/run/redis/redis.sock", RedisUrl{"", 6379, "/run/redis/redis.sock", "", "", 0}},
      {"unix:///run/redis/redis.sock", RedisUrl{"", 6379, "/run/redis/redis.sock", "", "", 0}},
      {"redis-sentinel://s1,s2:5000,[::1]/main",
       Sentinels({{"s1", 26379}, {"s2", 5000}, {"::1", 26379}}, "main")},
      {"redis-sentinel://:pw@s1:1/m", Sentinels({{"s1", 1}}, "m", "pw")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseRedisUrl(c.text);
    // The streamed text is evaluated only when the assertion fails, and the variant then holds an
    // Error; on a success std::get<Error> would throw.
    ASSERT_TRUE(std::holds_alternative<RedisUrl>(parsed)) << std::get<Error>(parsed).text();
    EXPECT_EQ(std::get<RedisUrl>(parsed), c.url);
  }
}

// The error names the URL, never its password.
TEST(ParseRedisUrl, RefusesBadFormsWithoutShowingThePassword) {
  // Passwords here are spelled "pw" or "p%4", and neither text occurs in a host, user or path, so
  // finding one in a message means that the password leaked.
  const char* cases[] = {
      "localhost:6379",
      "http://h:1",
      "redis://",
      "redis://:pw@",
      "redis://h:",
      "redis://h:0",
      "redis://h:65536",
      "redis://h:x",
      "redis://h:1/x",
      "redis://[::1",
      "redis://[::1]x",
      "redis://u:pw@h:1/db",
      "redis://u:p%4@h:1",
      "redis://u:pw@h:99999",
      "unix://relative",
      "redis-sentinel://h:1",
      "redis-sentinel://h:1/",
      "redis-sentinel://:pw@h:1,:2/m",
      "redis-sentinel://:pw@h:1/a/b",
      "redis://:pw@h:1,h:2",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto parsed = ParseRedisUrl(text);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed));
    const std::string& message = std::get<Error>(parsed).text();
    EXPECT_NE(message.find("bad redis URL"), std::string::npos) << message;
    EXPECT_EQ(message.find("pw"), std::string::npos) << message;
    // The password of this case has a broken escape ("%4" without a second digit), so the raw text
    // is what must stay out of the message.
    EXPECT_EQ(message.find("p%4"), std::string::npos) << message;
  }
}

// A list splits at each comma that starts a URL; other commas separate a
// Sentinel URL's sentinels.
TEST(ParseRedisShards, ReadsEachShardInOrder) {
  // Five commas but five shards, not six: "s2:3/m" starts neither with a scheme nor with a slash,
  // so its comma stays inside the Sentinel URL.
  auto parsed = ParseRedisShards(
      "redis://a:1,redis-sentinel://s1:2,s2:3/m,unix:///tmp/r.sock,/tmp/q.sock,redis://b:4/2");
  ASSERT_TRUE(std::holds_alternative<std::vector<RedisUrl>>(parsed))
      << std::get<Error>(parsed).text();
  const auto& shards = std::get<std::vector<RedisUrl>>(parsed);
  // Fatal on a mismatch, because the lines below index up to shards[4].
  ASSERT_EQ(shards.size(), 5u);
  EXPECT_EQ(shards[0], Tcp("a", 1));
  EXPECT_EQ(shards[1], Sentinels({{"s1", 2}, {"s2", 3}}, "m"));
  EXPECT_EQ(shards[2].unix_path, "/tmp/r.sock");
  EXPECT_EQ(shards[3].unix_path, "/tmp/q.sock");
  EXPECT_EQ(shards[4], Tcp("b", 4, "", "", 2));
  for (const char* bad : {"redis://a:1,", "redis://a:1,,redis://b:2", "redis://a:1,b:2", ""}) {
    EXPECT_TRUE(std::holds_alternative<Error>(ParseRedisShards(bad))) << bad;
  }
}

TEST(RedactedRedisUrl, HidesOnlyThePassword) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"redis://h:1", "redis://h:1"},
      {"redis://app@h:1", "redis://app@h:1"},
      {"redis://:secret@h:1/2", "redis://:***@h:1/2"},
      {"redis://app:se@cret@h:1", "redis://app:***@h:1"},
      {"/tmp/redis.sock", "/tmp/redis.sock"},
      {"redis://:a@h:1,redis-sentinel://u:b@s1,s2/m,redis://h:2",
       "redis://:***@h:1,redis-sentinel://u:***@s1,s2/m,redis://h:2"},
  };
  // The mask runs to the last @ of its own URL: "app:se@cret@h:1" becomes "app:***@h:1". A port's
  // colon is not taken for a password when no password is given.
  for (const auto& c : cases) EXPECT_EQ(RedactedRedisUrl(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace switchboard
