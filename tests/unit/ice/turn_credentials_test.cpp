/*
 * Checks the chain from command-line text to the JSON that a client receives. ParseIceUrls splits
 * a list into STUN and TURN URLs, ParseIceSettings adds the secret's path and the life of the
 * credentials, and IceAnswer writes the entries, with a password from TurnPassword over
 * "expiry:user". The parsers return a variant with an Error, which the tests check before reading
 * the other side. Time and life are plain arguments, so expected answers can be fixed strings.
 */
#include "ice/turn_credentials.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace switchboard {
namespace {

// Known answers, one of them from the scheme's documentation, the others
// computed with an independent HMAC implementation.
TEST(TurnPasswordTest, IsBase64OfHmacSha1OfTheUsername) {
  // The 100-byte secret is longer than SHA-1's 64-byte block, so HMAC hashes it first. The last
  // secret holds a zero byte and needs its length of 7, or the string would end after "sec"; its
  // user name has nothing after the colon.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"north", "1700000000:alice", "Cd/51xbD30WCatTO/aGSy0A2SpN="},
      {std::string(100, 'k'), "4102444800:bob@example.com", "A26FSXZKMUFq/jAA/dPa3048QC0="},
      {std::string("sec\0ret", 7), "1700000000:", "omqfvKntQBSmAIv70nGoZMFYLdc="},
  };
  for (const auto& [secret, username, password] : cases) {
    EXPECT_EQ(TurnPassword(secret, username), password) << username;
  }
}

TEST(IceUrlsTest, SortsStunFromTurnAndKeepsEachAsGiven) {
  // The space after the first comma is dropped. Schemes match in either case but the URL keeps its
  // spelling, and stuns: goes with the STUN list, turns: with the TURN list.
  auto parsed = ParseIceUrls(
      "stun:stun.example.com:3478, turn:turn.example.com:3478?transport=udp,"
      "turns:turn.example.com:5349,STUN:[2001:db8::1]:3478,stuns:h,TURN:10.0.0.1?transport=TCP");
  ASSERT_TRUE(std::holds_alternative<IceUrls>(parsed)) << std::get<Error>(parsed).text();
  const IceUrls& urls = std::get<IceUrls>(parsed);
  EXPECT_EQ(urls.stun, (std::vector<std::string>{"stun:stun.example.com:3478",
                                                 "STUN:[2001:db8::1]:3478", "stuns:h"}));
  EXPECT_EQ(urls.turn, (std::vector<std::string>{"turn:turn.example.com:3478?transport=udp",
                                                 "turns:turn.example.com:5349",
                                                 "TURN:10.0.0.1?transport=TCP"}));
}

// Each of these would make a browser's RTCPeerConnection throw.
TEST(IceUrlsTest, RefusesWhatIsNotAStunOrTurnUrl) {
  // A port must be from 1 to 65535, so 0 and 65536 are the nearest values outside. A query is for
  // TURN only and must name udp or tcp, so even a bare "?" is refused. An empty entry is an error
  // in the middle of the list and after a trailing comma.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty URL"},
      {"stun:a,,turn:b", "empty URL"},
      {"stun:a,", "empty URL"},
      {"stun.example.com", "no scheme"},
      {"http://example.com", "scheme"},
      {"turn://example.com:3478", "directly"},
      {"stun:", "no host"},
      {"turn::3478", "no host"},
      {"stun:h:", "empty port"},
      {"stun:h:0", "port"},
      {"stun:h:65536", "port"},
      {"stun:h:34x", "port"},
      {"stun:h?transport=udp", "no query"},
      {"turn:h?transport=sctp", "transport=udp or transport=tcp"},
      {"turn:h?", "transport=udp or transport=tcp"},
      {"turn:[::1", "closing"},
      {"turn:[]:3478", "no host"},
      {"turn:[::g]", "IPv6"},
      {"turn:[::1]x", "after the IPv6"},
      {"turn:h\"x", "bad character"},
      {"turn:h x", "bad character"},
  };
  for (const auto& [list, why] : cases) {
    auto parsed = ParseIceUrls(list);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed)) << "\"" << list << "\" was accepted";
    EXPECT_NE(std::get<Error>(parsed).text().find(why), std::string::npos)
        << list << ": " << std::get<Error>(parsed).text();
  }
}

TEST(IceSettingsTest, TurnUrlsNeedASecretAndTheLifeIsADuration) {
  auto ok = ParseIceSettings("stun:a,turn:b", "/etc/secret", "2h30m");
  ASSERT_TRUE(std::holds_alternative<IceSettings>(ok)) << std::get<Error>(ok).text();
  // 2 * 3600 + 30 * 60 = 9000.
  EXPECT_EQ(std::get<IceSettings>(ok).ttl.count(), 9000);
  EXPECT_EQ(std::get<IceSettings>(ok).secret_path, "/etc/secret");
  EXPECT_TRUE(std::holds_alternative<IceSettings>(ParseIceSettings("stun:a", "", "24h")));
  // Nothing set at all is valid and gives settings without URLs, not an error.
  auto off = ParseIceSettings("", "", "");
  ASSERT_TRUE(std::holds_alternative<IceSettings>(off));
  EXPECT_TRUE(std::get<IceSettings>(off).urls.stun.empty());
  EXPECT_EQ(std::get<IceSettings>(off).ttl.count(), 86400);  // empty: the default

  // The texts are compared whole. The 1d case shows the nesting, where the flag's message wraps
  // the duration parser's own; the ftp: case quotes the full list first, then the entry at fault.
  const std::tuple<const char*, const char*, const char*, const char*> errors[] = {
      {"stun:a,turns:b", "", "24h",
       "flag -turn-secret is needed for the turn: and turns: URLs of -ice-urls"},
      {"stun:a", "", "1d",
       "invalid value \"1d\" for flag -turn-ttl: duration \"1d\": unknown unit \"d\" (h, m or s)"},
      {"stun:a", "", "0s", "invalid value \"0s\" for flag -turn-ttl: the life must be at least 1s"},
      {"stun:a,ftp:b", "s", "24h",
       "invalid value \"stun:a,ftp:b\" for flag -ice-urls: \"ftp:b\" is not a STUN or TURN URL: "
       "the scheme is not stun:, stuns:, turn: or turns:"},
  };
  for (const auto& [urls, secret, ttl, text] : errors) {
    auto parsed = ParseIceSettings(urls, secret, ttl);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed)) << urls << " " << ttl;
    EXPECT_EQ(std::get<Error>(parsed).text(), text);
  }
}

TEST(IceAnswerTest, HandsOutBothEntriesWithCredentialsThatExpireAfterTheTtl) {
  IceUrls urls{{"stun:s.example.com:3478"},
               {"turn:t.example.com:3478?transport=udp", "turns:t.example.com:5349"}};
  const std::int64_t now = 1699913600, ttl = 86400;  // expires 1700000000
  // The expiry is part of the user name and so of what the credential is made over: another now or
  // ttl that moves it changes both.
  EXPECT_EQ(IceAnswer(urls, "north", "alice", now, ttl),
            "{\"iceServers\":[{\"urls\":[\"stun:s.example.com:3478\"]},"
            "{\"urls\":[\"turn:t.example.com:3478?transport=udp\",\"turns:t.example.com:5349\"],"
            "\"username\":\"1700000000:alice\",\"credential\":\"Cd/51xbD30WCatTO/aGSy0A2SpN=\"}],"
            "\"ttl\":86400,\"expires\":1700000000}");
}

TEST(IceAnswerTest, LeavesOutAnEntryWithoutUrls) {
  // Without TURN URLs there is no user name or credential, only ttl and expires, here 100 + 90 =
  // 190.
  EXPECT_EQ(IceAnswer({{"stun:a", "stun:b:1"}, {}}, "", "u", 100, 90),
            "{\"iceServers\":[{\"urls\":[\"stun:a\",\"stun:b:1\"]}],\"ttl\":90,\"expires\":190}");
  // 1699999999 + 1 gives the same expiry as in the previous test, and so the same credential for
  // alice.
  EXPECT_EQ(IceAnswer({{}, {"turn:t"}}, "north", "alice", 1699999999, 1),
            "{\"iceServers\":[{\"urls\":[\"turn:t\"],\"username\":\"1700000000:alice\","
            "\"credential\":\"Cd/51xbD30WCatTO/aGSy0A2SpN=\"}],\"ttl\":1,\"expires\":1700000000}");
}

// A user name is the client's (a token's subject): it is escaped, and the
// credential is made over the name as sent.
TEST(IceAnswerTest, EscapesTheUserName) {
  // The quote, the backslash and the control byte 0x01 need escaping in JSON; the last two bytes
  // are one UTF-8 character and pass unchanged.
  const std::string user = "a\"b\\c\x01\xc3\xa9";
  const std::string answer = IceAnswer({{}, {"turn:t"}}, "north", user, 0, 5);
  EXPECT_NE(answer.find("\"username\":\"5:a\\\"b\\\\c\\u0001\xc3\xa9\""), std::string::npos)
      << answer;
  // A JSON parser gives the client back the unescaped name, so the password must be made over that
  // one, or a TURN server would compute a different password.
  EXPECT_NE(answer.find("\"credential\":\"" + TurnPassword("north", "5:" + user) + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace switchboard
