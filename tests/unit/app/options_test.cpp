/*
 * Feeds argument lists to ParseCommandLine and checks what comes back: whether the program should
 * run, its exit status, the text for each output stream and the parsed options. Accepted and
 * rejected command lines are tables of cases, run by one parameterized test each; options with
 * rules of their own, such as the heartbeat, the version and the access limits, have separate
 * tests. A rejected line must produce its error line followed by the text of UsageText, so a
 * change to the usage text is checked literally in one place and followed by the rest.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace switchboard {
namespace {

// Passed apart from the arguments, so the lists in these tests start with the first option and
// hold no argv[0].
const std::string kProgram = "./switchboard";

// Compares the whole text, so a new, renamed or reworded option must be entered here too, at its
// place in alphabetical order. A switch such as -version has no type word after its name, and a
// default is printed only where it is not empty: -ws shows one, -cert does not.
TEST(UsageTextTest, ListsOptionsInOrderWithDefaults) {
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
            "  -ice-urls string\n"
            "    \tSTUN and TURN URLs handed out on /ice, comma-separated\n"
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
            "  -redis-heartbeat string\n"
            "    \tlife of a node's heartbeat in redis, such as 5s or 30s: longer than a fail-over "
            "(default \"5s\")\n"
            "  -trusted-proxies string\n"
            "    \tcomma-separated CIDRs of proxies whose client address is believed\n"
            "  -turn-secret string\n"
            "    \tfile holding the secret shared with the TURN servers\n"
            "  -turn-ttl string\n"
            "    \tlife of a TURN credential, such as 90s or 2h30m (default \"24h\")\n"
            "  -version\n"
            "    \tprint the version and exit\n"
            "  -ws string\n"
            "    \twebsocket listen port (default \":8080\")\n"
            "  -wsaddr string\n"
            "    \twebsocket service address (default \"localhost:12345\")\n"
            "  -wss string\n"
            "    \twesocker secure listen port (default \":8443\")\n");
}

// The program name is printed with its path, not cut down to the last component.
TEST(UsageTextTest, ShowsProgramAsInvoked) {
  EXPECT_TRUE(UsageText("/usr/bin/sb").starts_with("Usage of /usr/bin/sb:\n"));
}

// The last line gives the option twice: the first sets ":9100", then the empty value replaces it,
// so an option can be switched off again further along the line.
TEST(MetricsOptionTest, OffByDefaultAndTakesAnAddress) {
  EXPECT_EQ(ParseCommandLine(kProgram, {}).options.metrics, "");
  EXPECT_EQ(ParseCommandLine(kProgram, {"-metrics", "127.0.0.1:9100"}).options.metrics,
            "127.0.0.1:9100");
  EXPECT_EQ(ParseCommandLine(kProgram, {"--metrics=:9100", "-metrics="}).options.metrics, "");
}

// The TTL is kept as the text that was given, "90s" and not a number of seconds. The accepted line
// pairs a turn: URL with a secret because that URL without one is refused, as the IceOptions cases
// below show.
TEST(IceOptionsTest, OffByDefaultAndTakenAsGiven) {
  Options defaults = ParseCommandLine(kProgram, {}).options;
  EXPECT_EQ(defaults.ice_urls, "");
  EXPECT_EQ(defaults.turn_secret, "");
  EXPECT_EQ(defaults.turn_ttl, "24h");
  ParsedCommandLine parsed = ParseCommandLine(
      kProgram, {"-ice-urls", "stun:a,turn:b", "--turn-secret=/s", "-turn-ttl", "90s"});
  // Stops here on a refused line, printing the reason, since the option values checked next would
  // mean little.
  ASSERT_TRUE(parsed.run) << parsed.error_output;
  EXPECT_EQ(parsed.options.ice_urls, "stun:a,turn:b");
  EXPECT_EQ(parsed.options.turn_secret, "/s");
  EXPECT_EQ(parsed.options.turn_ttl, "90s");
  // STUN alone needs no secret; a secret without TURN URLs is no error.
  EXPECT_TRUE(ParseCommandLine(kProgram, {"-ice-urls", "stun:a"}).run);
  EXPECT_TRUE(ParseCommandLine(kProgram, {"-turn-secret", "/s"}).run);
}

// One command line that must be accepted, with the values expected afterwards. All five are
// compared in every case, so an option that args does not set must be listed with its default,
// which also shows that setting one option leaves the others alone.
struct AcceptedCase {
  std::vector<std::string> args;
  std::string cert, key, ws, wsaddr, wss;
};

class AcceptedTest : public testing::TestWithParam<AcceptedCase> {};

// Acceptance means more than run being true: the exit status must be 0 and the error text empty,
// so a warning on an otherwise good line would fail here.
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

// Expected values stand in the order cert, key, ws, wsaddr, wss, whatever the order in args. One
// dash or two, and "=" or a separate argument, are equivalent: "--ws", ":1", "--wss=:2" gives ws
// ":1" and wss ":2". When an option is repeated the later value wins, so "-ws", ":1", "-ws=:2"
// leaves ":2".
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
        AcceptedCase{{"-cert", "-x"}, "-x", "", ":8080", "localhost:12345", ":8443"},
        AcceptedCase{{"-wsaddr", "--"}, "", "", ":8080", "--", ":8443"},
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
        AcceptedCase{{"x", "-h"}, "", "", ":8080", "localhost:12345", ":8443"},
        // Listener addresses: any host, an empty one, and a port from 1 to 65535;
        // an empty value is the scheme's standard port.
        AcceptedCase{{"-ws=127.0.0.1:1", "-wss", "[::1]:65535"},
                     "",
                     "",
                     "127.0.0.1:1",
                     "localhost:12345",
                     "[::1]:65535"},
        AcceptedCase{{"-ws", "::1:080", "-wss", "localhost:443"},
                     "",
                     "",
                     "::1:080",
                     "localhost:12345",
                     "localhost:443"},
        AcceptedCase{{"-ws=", "-wss="}, "", "", "", "localhost:12345", ""},
        // Nothing reads -wsaddr: it is not checked.
        AcceptedCase{{"-wsaddr", "nowhere"}, "", "", ":8080", "nowhere", ":8443"}));

// An empty value is accepted, and the URL is stored exactly as given, password included. Masking
// applies to the error text, as the refused -redis URL among the BadValues cases shows.
TEST(RedisOptionTest, TakesAUrlOrASocketPath) {
  for (const std::string url : {"", "redis://127.0.0.1:6379", "redis://u:pw@h/2", "/run/r.sock"}) {
    ParsedCommandLine parsed = ParseCommandLine(kProgram, {"-redis", url});
    EXPECT_TRUE(parsed.run) << parsed.error_output;
    EXPECT_EQ(parsed.options.redis, url);
  }
}

// -redis-heartbeat: whole seconds from 3s to an hour; empty (as a unit passes
// an unset variable) means the default.
TEST(RedisOptionTest, HeartbeatTakesSecondsInRangeAndEmptyMeansTheDefault) {
  // Both ends of the range are accepted, and units add up: "1m30s" is 60 + 30 = 90 seconds.
  const std::vector<std::pair<std::string, std::chrono::seconds>> taken{
      {"", std::chrono::seconds(5)},
      {"3s", std::chrono::seconds(3)},
      {"1m30s", std::chrono::seconds(90)},
      {"1h", std::chrono::seconds(3600)}};
  for (const auto& [value, life] : taken) {
    ParsedCommandLine parsed = ParseCommandLine(kProgram, {"-redis-heartbeat", value});
    ASSERT_TRUE(parsed.run) << value << ": " << parsed.error_output;
    // The option itself stays text; RedisHeartbeatOf turns it into seconds, and is called here
    // only after parsing has accepted the value.
    EXPECT_EQ(RedisHeartbeatOf(parsed.options), life) << value;
  }
  // Two kinds of refusal with different messages. "2s" and "1h0m1s" (3601 seconds) are well formed
  // but lie one second outside the range; "900ms" and "10" are not whole seconds with a unit, so
  // they get the message that shows the form.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"2s", "not from 3s to 1h"},
      {"1h0m1s", "not from 3s to 1h"},
      {"900ms", "whole seconds from 3s to 1h, such as 10s or 1m30s"},
      {"10", "whole seconds from 3s to 1h, such as 10s or 1m30s"}};
  for (const auto& [value, why] : refused) {
    ParsedCommandLine parsed = ParseCommandLine(kProgram, {"-redis-heartbeat", value});
    EXPECT_FALSE(parsed.run) << value;
    // Only the start is compared, because more text follows the error line.
    EXPECT_TRUE(parsed.error_output.starts_with("invalid value \"" + value +
                                                "\" for flag -redis-heartbeat: " + why + "\n"))
        << parsed.error_output;
  }
}

// -version prints "switchboard <version>" on standard output and exits 0;
// "-version=false" does nothing, and an error or -h elsewhere still wins.
TEST(VersionOptionTest, PrintsTheVersionAndExits0) {
  // Taken from one run and used as the reference below, so a new version number needs no change in
  // this test. The pattern must match the entire output: three numbers joined by dots, an optional
  // suffix without spaces, and one newline.
  const std::string version = ParseCommandLine(kProgram, {"-version"}).output;
  EXPECT_TRUE(std::regex_match(version, std::regex("switchboard [0-9]+\\.[0-9]+\\.[0-9]+\\S*\n")))
      << version;
  // Options after -version are still parsed, as "-wss=:2" shows. In the last list "serve" is not
  // an option and ends parsing, so the undefined -nope behind it is never reached and causes no
  // error.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-version"},
                                             {"--version"},
                                             {"-version=true"},
                                             {"-version=1"},
                                             {"-ws", ":1", "-version", "-wss=:2"},
                                             {"-version", "serve", "-nope"}}) {
    ParsedCommandLine parsed = ParseCommandLine(kProgram, args);
    // The server must not start although nothing is wrong; the exit status of 0 is what sets this
    // apart from a refused line.
    EXPECT_FALSE(parsed.run) << args[0];
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.output, version);
    EXPECT_EQ(parsed.error_output, "");
  }
  // An explicit false counts as the option not being given, so the program runs and prints no
  // version.
  ParsedCommandLine off = ParseCommandLine(kProgram, {"-version=false"});
  EXPECT_TRUE(off.run);
  EXPECT_EQ(off.output, "");
  // Here the trouble comes after -version, so the version cannot be printed as soon as the option
  // is seen: parsing has to reach the end first, and the output stays empty.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version", "-h"}, {"-version", "-nope"}, {"-version", "-ws", ":99999"}}) {
    ParsedCommandLine parsed = ParseCommandLine(kProgram, args);
    EXPECT_EQ(parsed.exit_status, 2) << args[1];
    EXPECT_EQ(parsed.output, "");
  }
}

// One command line that must be refused, with the line expected ahead of the usage text. The line
// is written without its newline, which the test adds.
struct RejectedCase {
  std::vector<std::string> args;
  std::string error_line;  // empty: help, the usage text alone
};

class RejectedTest : public testing::TestWithParam<RejectedCase> {};

// Asking for help goes through the same path as an error: status 2, and usage in error_output. The
// comparison is exact, so extra text before or after the usage fails too.
TEST_P(RejectedTest, ExitsWithStatus2) {
  const auto& c = GetParam();
  ParsedCommandLine parsed = ParseCommandLine(kProgram, c.args);
  EXPECT_FALSE(parsed.run);
  EXPECT_EQ(parsed.exit_status, 2);
  std::string expected = c.error_line.empty() ? "" : c.error_line + "\n";
  EXPECT_EQ(parsed.error_output, expected + UsageText(kProgram));
}

// For undefined options and missing values the message names the option with a single dash, even
// when it was typed with two: "--port=80" is reported as -port. Bad syntax is quoted as typed
// instead, and covers three dashes as well as a name that is empty before the "=".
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

// A value that cannot work is an option error too, before anything starts.
constexpr const char* kBadPort = "the port is not a number from 1 to 65535";
// Ports must be plain digits: a sign, a space, a hex prefix or a service name is refused, and so
// is nothing after the colon. ":4294967377" guards against overflow: it is 2^32 + 81, so a parser
// that wrapped at 32 bits would see port 81 and accept it. A value with no port separator gets a
// different message, and the colons inside "[::1]" do not count as one.
INSTANTIATE_TEST_SUITE_P(
    BadValues, RejectedTest,
    testing::Values(
        RejectedCase{{"-wss", "127.0.0.1:99999"},
                     std::string("invalid value \"127.0.0.1:99999\" for flag -wss: ") + kBadPort},
        RejectedCase{{"-ws", "127.0.0.1:70000"},
                     std::string("invalid value \"127.0.0.1:70000\" for flag -ws: ") + kBadPort},
        RejectedCase{{"-ws=:65536"},
                     std::string("invalid value \":65536\" for flag -ws: ") + kBadPort},
        RejectedCase{{"-ws=:0"}, std::string("invalid value \":0\" for flag -ws: ") + kBadPort},
        RejectedCase{{"-ws=:http"},
                     std::string("invalid value \":http\" for flag -ws: ") + kBadPort},
        RejectedCase{{"-wss=h:https"},
                     std::string("invalid value \"h:https\" for flag -wss: ") + kBadPort},
        RejectedCase{{"-ws=:-80"}, std::string("invalid value \":-80\" for flag -ws: ") + kBadPort},
        RejectedCase{{"-ws=:+80"}, std::string("invalid value \":+80\" for flag -ws: ") + kBadPort},
        RejectedCase{{"-ws=: 80"}, std::string("invalid value \": 80\" for flag -ws: ") + kBadPort},
        RejectedCase{{"-ws=:0x50"},
                     std::string("invalid value \":0x50\" for flag -ws: ") + kBadPort},
        RejectedCase{{"-ws=127.0.0.1:"},
                     std::string("invalid value \"127.0.0.1:\" for flag -ws: ") + kBadPort},
        RejectedCase{{"-metrics", ":4294967377"},
                     std::string("invalid value \":4294967377\" for flag -metrics: ") + kBadPort},
        RejectedCase{{"-ws", "8080"},
                     "invalid value \"8080\" for flag -ws: missing port in address"},
        RejectedCase{{"-wss", "[::1]"},
                     "invalid value \"[::1]\" for flag -wss: missing port in address"},
        RejectedCase{{"-metrics", "localhost"},
                     "invalid value \"localhost\" for flag -metrics: missing port in address"},
        // The first bad value ends parsing, even if a later one would mend it.
        RejectedCase{{"-ws", ":99999", "-ws", ":1"},
                     std::string("invalid value \":99999\" for flag -ws: ") + kBadPort},
        // A -redis URL that does not parse, its password never shown.
        RejectedCase{{"-redis", "localhost:6379"},
                     "invalid value \"localhost:6379\" for flag -redis: expected "
                     "redis://host:port or a socket path"},
        RejectedCase{{"-redis=redis://u:secret@h:99999"},
                     "invalid value \"redis://u:***@h:99999\" for flag -redis: the port is not a "
                     "number from 1 to 65535"},
        RejectedCase{{"-redis", "redis://"}, "invalid value \"redis://\" for flag -redis: no host"},
        RejectedCase{{"-version=maybe"},
                     "invalid boolean value \"maybe\" for -version: parse error"}));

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

// Help is recognised with one dash or two, with a value attached, and after other valid options.
// An empty error line makes the test expect the usage text alone.
INSTANTIATE_TEST_SUITE_P(Help, RejectedTest,
                         testing::Values(RejectedCase{{"-h"}, ""}, RejectedCase{{"-help"}, ""},
                                         RejectedCase{{"--help"}, ""}, RejectedCase{{"-h=1"}, ""},
                                         RejectedCase{{"-help", "x"}, ""},
                                         RejectedCase{{"-ws", ":1", "-h"}, ""}));

// Mixes both ways of giving a value, and checks that the counts arrive as numbers while the lists
// stay as the text given.
TEST(AccessOptionsTest, TakeNumbersFlagsAndCheckedLists) {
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
  // The line is still accepted: "false" ends parsing, so -proxy-protocol stays on and the
  // "-rate=1" behind it is not read, leaving rate at 0. Turning the switch off takes the "=" form,
  // checked next.
  ASSERT_TRUE(parsed.run) << parsed.error_output;
  EXPECT_TRUE(parsed.options.proxy_protocol);
  EXPECT_EQ(parsed.options.rate, 0u);
  EXPECT_FALSE(ParseCommandLine(kProgram, {"-proxy-protocol=false"}).options.proxy_protocol);
  EXPECT_FALSE(ParseCommandLine(kProgram, {}).options.proxy_protocol);
}

// The packaged unit passes every option from a variable that may be empty.
TEST(AccessOptionsTest, EmptyValuesMeanOff) {
  // -proxy-protocol has to be written with "=" here: as a separate argument, the empty string
  // would end parsing and the options after it would be skipped.
  ParsedCommandLine parsed = ParseCommandLine(
      kProgram, {"-conns-per-ip", "", "-rate=", "-trusted-proxies", "",
                 "-proxy-protocol=", "-origins", "", "-auth-key", "", "-auth-audience="});
  ASSERT_TRUE(parsed.run) << parsed.error_output;
  // An empty number is read as 0, the same value that rate has when the option is not given, and
  // is not reported as malformed.
  EXPECT_EQ(parsed.options.conns_per_ip, 0u);
  EXPECT_EQ(parsed.options.rate, 0u);
  EXPECT_EQ(parsed.options.trusted_proxies, "");
  EXPECT_FALSE(parsed.options.proxy_protocol);
  EXPECT_EQ(parsed.options.origins, "");
  EXPECT_EQ(parsed.options.auth_key, "");
}

}  // namespace
}  // namespace switchboard
