#include "main/options.hpp"

#include <gtest/gtest.h>

namespace switchboard {
namespace {

const std::string kProgram = "./switchboard";

TEST(UsageTextTest, ListsOptionsInOrderWithDefaults) {
  EXPECT_EQ(UsageText(kProgram),
            "Usage of ./switchboard:\n"
            "  -cert string\n"
            "    \twesocker secure server certificate\n"
            "  -ice-urls string\n"
            "    \tSTUN and TURN URLs handed out on /ice, comma-separated\n"
            "  -key string\n"
            "    \twesocker secure server key\n"
            "  -metrics string\n"
            "    \tmetrics and health listen address\n"
            "  -redis string\n"
            "    \tredis URL shared by the nodes of one lobby\n"
            "  -turn-secret string\n"
            "    \tfile holding the secret shared with the TURN servers\n"
            "  -turn-ttl string\n"
            "    \tlife of a TURN credential, such as 90s or 2h30m (default \"24h\")\n"
            "  -ws string\n"
            "    \twebsocket listen port (default \":8080\")\n"
            "  -wsaddr string\n"
            "    \twebsocket service address (default \"localhost:12345\")\n"
            "  -wss string\n"
            "    \twesocker secure listen port (default \":8443\")\n");
}

TEST(UsageTextTest, ShowsProgramAsInvoked) {
  EXPECT_TRUE(UsageText("/usr/bin/sb").starts_with("Usage of /usr/bin/sb:\n"));
}

TEST(MetricsOptionTest, OffByDefaultAndTakesAnAddress) {
  EXPECT_EQ(ParseCommandLine(kProgram, {}).options.metrics, "");
  EXPECT_EQ(ParseCommandLine(kProgram, {"-metrics", "127.0.0.1:9100"}).options.metrics,
            "127.0.0.1:9100");
  EXPECT_EQ(ParseCommandLine(kProgram, {"--metrics=:9100", "-metrics="}).options.metrics, "");
}

TEST(IceOptionsTest, OffByDefaultAndTakenAsGiven) {
  Options defaults = ParseCommandLine(kProgram, {}).options;
  EXPECT_EQ(defaults.ice_urls, "");
  EXPECT_EQ(defaults.turn_secret, "");
  EXPECT_EQ(defaults.turn_ttl, "24h");
  ParsedCommandLine parsed = ParseCommandLine(
      kProgram, {"-ice-urls", "stun:a,turn:b", "--turn-secret=/s", "-turn-ttl", "90s"});
  ASSERT_TRUE(parsed.run) << parsed.error_output;
  EXPECT_EQ(parsed.options.ice_urls, "stun:a,turn:b");
  EXPECT_EQ(parsed.options.turn_secret, "/s");
  EXPECT_EQ(parsed.options.turn_ttl, "90s");
  // STUN alone needs no secret; a secret without TURN URLs is no error.
  EXPECT_TRUE(ParseCommandLine(kProgram, {"-ice-urls", "stun:a"}).run);
  EXPECT_TRUE(ParseCommandLine(kProgram, {"-turn-secret", "/s"}).run);
}

struct AcceptedCase {
  std::vector<std::string> args;
  std::string cert, key, ws, wsaddr, wss;
};

class AcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTest, SetsOptions) {
  const auto& c = GetParam();
  ParsedCommandLine parsed = ParseCommandLine(kProgram, c.args);
  ASSERT_TRUE(parsed.run) << parsed.error_output;
  EXPECT_EQ(parsed.exit_status, 0);
  EXPECT_EQ(parsed.error_output, "");
  EXPECT_EQ(parsed.options.cert, c.cert);
  EXPECT_EQ(parsed.options.key, c.key);
  EXPECT_EQ(parsed.options.ws, c.ws);
  EXPECT_EQ(parsed.options.wsaddr, c.wsaddr);
  EXPECT_EQ(parsed.options.wss, c.wss);
}

INSTANTIATE_TEST_SUITE_P(
    Options, AcceptedTest,
    testing::Values(
        AcceptedCase{{}, "", "", ":8080", "localhost:12345", ":8443"},
        AcceptedCase{{"-ws=:9000", "-cert", "c.pem", "-key", "k.pem"},
                     "c.pem",
                     "k.pem",
                     ":9000",
                     "localhost:12345",
                     ":8443"},
        AcceptedCase{{"--ws", ":1", "--wss=:2", "-wsaddr", "h:3"}, "", "", ":1", "h:3", ":2"},
        // A separate value is taken as written, even when it looks like an option.
        AcceptedCase{{"-ws", "-x"}, "", "", "-x", "localhost:12345", ":8443"},
        AcceptedCase{{"-ws", "--"}, "", "", "--", "localhost:12345", ":8443"},
        // Only the first "=" separates; an empty value after it is kept.
        AcceptedCase{{"-cert=a=b", "-ws="}, "a=b", "", "", "localhost:12345", ":8443"},
        AcceptedCase{{"-ws", ":1", "-ws=:2"}, "", "", ":2", "localhost:12345", ":8443"},
        // Parsing stops at "--", at a non-option and at a lone "-";
        // everything after is ignored, undefined or malformed options included.
        AcceptedCase{
            {"-ws", ":1", "--", "-ws", ":2", "-port"}, "", "", ":1", "localhost:12345", ":8443"},
        AcceptedCase{
            {"-wss", ":2", "run", "-port", "-ws=:3"}, "", "", ":8080", "localhost:12345", ":2"},
        AcceptedCase{{"-", "-ws=:3", "---x"}, "", "", ":8080", "localhost:12345", ":8443"},
        AcceptedCase{{"x", "-h"}, "", "", ":8080", "localhost:12345", ":8443"}));

struct RejectedCase {
  std::vector<std::string> args;
  std::string error_line;  // empty: help, the usage text alone
};

class RejectedTest : public testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedTest, ExitsWithStatus2) {
  const auto& c = GetParam();
  ParsedCommandLine parsed = ParseCommandLine(kProgram, c.args);
  EXPECT_FALSE(parsed.run);
  EXPECT_EQ(parsed.exit_status, 2);
  std::string expected = c.error_line.empty() ? "" : c.error_line + "\n";
  EXPECT_EQ(parsed.error_output, expected + UsageText(kProgram));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RejectedTest,
    testing::Values(RejectedCase{{"-port", "80"}, "flag provided but not defined: -port"},
                    RejectedCase{{"--port=80"}, "flag provided but not defined: -port"},
                    RejectedCase{{"-ws=:1", "-x"}, "flag provided but not defined: -x"},
                    RejectedCase{{"-ws"}, "flag needs an argument: -ws"},
                    RejectedCase{{"-cert", "c", "--key"}, "flag needs an argument: -key"},
                    RejectedCase{{"---x"}, "bad flag syntax: ---x"},
                    RejectedCase{{"-=x"}, "bad flag syntax: -=x"},
                    RejectedCase{{"--=x"}, "bad flag syntax: --=x"},
                    RejectedCase{{"---"}, "bad flag syntax: ---"}));

// Checked once every option is read, also when parsing stopped early.
INSTANTIATE_TEST_SUITE_P(
    IceOptions, RejectedTest,
    testing::Values(
        RejectedCase{{"-ice-urls", "stun:a,turn:b"},
                     "flag -turn-secret is needed for the turn: and turns: URLs of -ice-urls"},
        RejectedCase{{"-ice-urls", "turns:b", "--", "-turn-secret", "/s"},
                     "flag -turn-secret is needed for the turn: and turns: URLs of -ice-urls"},
        RejectedCase{{"-turn-ttl", "2x"},
                     "invalid value \"2x\" for flag -turn-ttl: duration \"2x\": unknown unit "
                     "\"x\" (h, m or s)"},
        RejectedCase{{"-ice-urls", "stun:a", "-turn-ttl", "-1h"},
                     "invalid value \"-1h\" for flag -turn-ttl: duration \"-1h\": no sign "
                     "allowed"},
        RejectedCase{{"-ice-urls", "stun://a"},
                     "invalid value \"stun://a\" for flag -ice-urls: \"stun://a\" is not a "
                     "STUN or TURN URL: the host follows the scheme directly (turn:host:port)"}));

INSTANTIATE_TEST_SUITE_P(Help, RejectedTest,
                         testing::Values(RejectedCase{{"-h"}, ""}, RejectedCase{{"-help"}, ""},
                                         RejectedCase{{"--help"}, ""}, RejectedCase{{"-h=1"}, ""},
                                         RejectedCase{{"-help", "x"}, ""},
                                         RejectedCase{{"-ws", ":1", "-h"}, ""}));

}  // namespace
}  // namespace switchboard
