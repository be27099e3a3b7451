/*
 * Tests the command line as a plain function: ParseCommandLine takes the program name and the
 * arguments and returns options, a run flag, an exit status and the text for the error output.
 * Accepted lines set run, with status 0 and no output; refused ones and requests for help give
 * status 2 and the text from UsageText. Parameterised tests cover these outcomes from tables, and
 * separate tests cover the metrics and access options.
 */
#include "main/options.hpp"

#include <gtest/gtest.h>

namespace switchboard {
namespace {

const std::string kProgram = "./switchboard";

TEST(UsageTextTest, ListsOptionsInOrderWithDefaults) {
  // Compared to the character, including the tab before a description. A default is shown only for
  // -ws, -wsaddr and -wss; -rate, whose default is 0, shows none.
  EXPECT_EQ(UsageText(kProgram),
            "Usage of ./switchboard:\n"
            "  -auth-audience string\n"
            "    \taudience that join tokens must name\n"
            "  -auth-key string\n"
            "    \tfile with the key that join tokens are signed with\n"
            "  -cert string\n"
            "    \twesocker secure server certificate\n"
            "  -conns-per-ip int\n"
            "    \topen connections allowed per client address\n"
            "  -key string\n"
            "    \twesocker secure server key\n"
            "  -metrics string\n"
            "    \tmetrics and health listen address\n"
            "  -origins string\n"
            "    \tcomma-separated origins allowed to connect, or *\n"
            "  -proxy-protocol\n"
            "    \ttrusted proxies send a PROXY protocol header first\n"
            "  -rate int\n"
            "    \tmessages a second allowed per session\n"
            "  -redis string\n"
            "    \tredis URL shared by the nodes of one lobby\n"
            "  -trusted-proxies string\n"
            "    \tcomma-separated CIDRs of proxies whose client address is believed\n"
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
  // The last setting wins, even an empty one, so "-metrics=" clears the address given before it.
  EXPECT_EQ(ParseCommandLine(kProgram, {"--metrics=:9100", "-metrics="}).options.metrics, "");
}

// Table rows fill these by position, so the strings must come in the order cert, key, ws, wsaddr,
// wss. An option that is not given is expected at its default.
struct AcceptedCase {
  std::vector<std::string> args;
  std::string cert, key, ws, wsaddr, wss;
};

class AcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTest, SetsOptions) {
  const auto& c = GetParam();
  ParsedCommandLine parsed = ParseCommandLine(kProgram, c.args);
  // Stops at a refusal and prints the parser's own message, as the checks on the options would say
  // little after it.
  ASSERT_TRUE(parsed.run) << parsed.error_output;
  EXPECT_EQ(parsed.exit_status, 0);
  EXPECT_EQ(parsed.error_output, "");
  EXPECT_EQ(parsed.options.cert, c.cert);
  EXPECT_EQ(parsed.options.key, c.key);
  EXPECT_EQ(parsed.options.ws, c.ws);
  EXPECT_EQ(parsed.options.wsaddr, c.wsaddr);
  EXPECT_EQ(parsed.options.wss, c.wss);
}

// As an example, {"-wss", ":2", "run", "-port", "-ws=:3"} sets wss to ":2", stops at "run" and
// leaves ws at ":8080"; the undefined -port raises no error. In {"-ws", "--"} the "--" is a value
// and not a terminator, since -ws needs an argument and takes the next one whatever it is.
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
  // Help ends with the same status as an error, not with 0.
  EXPECT_EQ(parsed.exit_status, 2);
  // An error line stands before the usage text and ends with a line feed of its own.
  std::string expected = c.error_line.empty() ? "" : c.error_line + "\n";
  EXPECT_EQ(parsed.error_output, expected + UsageText(kProgram));
}

// An undefined option, or one without its argument, is reported by name with one dash however it
// was typed, so "--port=80" gives "-port" without the value. Bad syntax is quoted as typed: three
// dashes, or nothing between the dashes and the "=".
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

// Help is given whatever value it carries, as in "-h=1", whatever follows it and despite valid
// options before it. It counts only while options are still being read: {"x", "-h"} is accepted
// above.
INSTANTIATE_TEST_SUITE_P(Help, RejectedTest,
                         testing::Values(RejectedCase{{"-h"}, ""}, RejectedCase{{"-help"}, ""},
                                         RejectedCase{{"--help"}, ""}, RejectedCase{{"-h=1"}, ""},
                                         RejectedCase{{"-help", "x"}, ""},
                                         RejectedCase{{"-ws", ":1", "-h"}, ""}));

TEST(AccessOptionsTest, TakeNumbersFlagsAndCheckedLists) {
  // Both value forms, separate and after "=", are mixed here. Numbers come back as unsigned values
  // and the lists as the text given, not split.
  ParsedCommandLine parsed = ParseCommandLine(
      kProgram, {"-conns-per-ip", "20", "-rate=50", "-trusted-proxies", "10.0.0.0/8,::1",
                 "-proxy-protocol", "-origins", "*", "-auth-key", "k", "-auth-audience=game"});
  ASSERT_TRUE(parsed.run) << parsed.error_output;
  EXPECT_EQ(parsed.options.conns_per_ip, 20u);
  EXPECT_EQ(parsed.options.rate, 50u);
  EXPECT_EQ(parsed.options.trusted_proxies, "10.0.0.0/8,::1");
  EXPECT_TRUE(parsed.options.proxy_protocol);
  EXPECT_EQ(parsed.options.origins, "*");
  EXPECT_EQ(parsed.options.auth_key, "k");
  EXPECT_EQ(parsed.options.auth_audience, "game");
  // A flag takes no separate value: what follows it ends the options.
  parsed =
      ParseCommandLine(kProgram, {"-trusted-proxies=::1", "-proxy-protocol", "false", "-rate=1"});
  ASSERT_TRUE(parsed.run) << parsed.error_output;
  // "false" is a non-option here, so the flag stays on and the -rate=1 after it is not applied;
  // rate keeps its default of 0.
  EXPECT_TRUE(parsed.options.proxy_protocol);
  EXPECT_EQ(parsed.options.rate, 0u);
  // Turning a flag off takes the "=" form.
  EXPECT_FALSE(ParseCommandLine(kProgram, {"-proxy-protocol=false"}).options.proxy_protocol);
  EXPECT_FALSE(ParseCommandLine(kProgram, {}).options.proxy_protocol);
}

}  // namespace
}  // namespace switchboard
