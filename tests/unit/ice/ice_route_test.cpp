/*
 * Builds IceRoute replies straight from request objects, with no socket, and checks status,
 * fields, body, log line and metric. The fixture writes a secret file and loads it into the
 * TurnSecret given to the routes; a test may rewrite the file and load it again. Reply takes the
 * time as an argument, so with the fixed kNow and a 24 hour life the expiry is known and
 * credentials can be compared exactly. The identity and origin hooks are optional, and tests pass
 * lambdas for the cases they need.
 */
#include "ice/ice_route.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace switchboard {
namespace {

namespace http = boost::beast::http;

constexpr std::int64_t kNow = 1699913600;  // + 24h = 1700000000

// Version 11 is HTTP/1.1 and 10 is HTTP/1.0. A field named twice keeps only its last value, as set
// replaces.
HttpRequest Request(http::verb method, std::vector<std::pair<std::string, std::string>> fields = {},
                    unsigned version = 11) {
  HttpRequest request(method, "/ice", version);
  for (const auto& [name, value] : fields) request.set(name, value);
  return request;
}

std::string Field(const HttpResponse& response, std::string_view name) {
  auto it = response.find(name);
  return it == response.end() ? "<none>" : std::string(it->value());
}

class IceRouteTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing the file.
    path_ =
        std::filesystem::temp_directory_path() / ("ice-route-test-" + std::to_string(::getpid()));
    // The temporary stream closes at the end of the statement, so the content is written out
    // before Load reads it. If the ASSERT fails, the test body does not run.
    std::ofstream(path_) << "north\n";
    ASSERT_FALSE(secret_.Load(path_));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // With an empty identify the user is random, and with an empty allowed any origin is admitted.
  IceRoute Route(IdentifyClient identify = {}, OriginAllowed allowed = {}) {
    IceSettings settings{{{"stun:s.example.com"}, {"turn:t.example.com?transport=udp"}},
                         path_,
                         std::chrono::hours(24)};
    return IceRoute(std::move(settings), secret_, std::move(identify), std::move(allowed));
  }

  std::string path_;
  TurnSecret secret_;
};

TEST_F(IceRouteTest, AnswersGetWithFreshCredentialsForARandomUser) {
  IceRoute route = Route();
  IceReply reply = route.Reply(Request(http::verb::get), "127.0.0.1:5000", kNow);
  const HttpResponse& r = reply.response;
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(Field(r, "Content-Type"), "application/json");
  EXPECT_EQ(Field(r, "Cache-Control"), "no-store");
  EXPECT_EQ(Field(r, "Access-Control-Allow-Origin"), "<none>");  // no page asked
  EXPECT_EQ(Field(r, "Content-Length"), std::to_string(r.body().size()));
  EXPECT_TRUE(r.keep_alive());
  EXPECT_EQ(reply.counted, Metric::ice_answered);

  std::smatch m;
  // regex_match must cover the whole body, so an extra member fails. Group 1 is the full user name
  // with its expiry, group 2 the random part of 32 hex digits, group 3 the credential.
  ASSERT_TRUE(std::regex_match(
      r.body(), m,
      std::regex(R"re(\{"iceServers":\[\{"urls":\["stun:s.example.com"\]\},)re"
                 R"re(\{"urls":\["turn:t.example.com\?transport=udp"\],)re"
                 R"re("username":"(1700000000:([0-9a-f]{32}))","credential":"([^"]+)"\}\],)re"
                 R"re("ttl":86400,"expires":1700000000\})re")))
      << r.body();
  // The password is recomputed over the user name as sent, expiry included; "north" is the file's
  // content without its line end.
  EXPECT_EQ(m[3].str(), TurnPassword("north", m[1].str()));
  EXPECT_NE(reply.log.find(m[2].str()), std::string::npos) << reply.log;
  EXPECT_NE(reply.log.find("127.0.0.1:5000"), std::string::npos) << reply.log;

  // Another request, another user.
  std::string again = route.Reply(Request(http::verb::get), "", kNow).response.body();
  EXPECT_EQ(again.find(m[2].str()), std::string::npos);
}

TEST_F(IceRouteTest, UsesTheSecretInForceAtEachRequest) {
  IceRoute route = Route([](const HttpRequest&) -> IceIdentity { return "alice"; });
  EXPECT_NE(route.Reply(Request(http::verb::get), "", kNow)
                .response.body()
                .find("\"credential\":\"Cd/51xbD30WCatTO/aGSy0A2SpN=\""),
            std::string::npos);
  // The route was built before this second load and must still answer with the new secret, so it
  // cannot work from a copy made at construction.
  std::ofstream(path_) << "south";
  ASSERT_FALSE(secret_.Load(path_));
  EXPECT_NE(route.Reply(Request(http::verb::get), "", kNow)
                .response.body()
                .find("\"credential\":\"" + TurnPassword("south", "1700000000:alice") + "\""),
            std::string::npos);
}

TEST_F(IceRouteTest, ItsOwnIdentityHookNamesOrRefusesTheClient) {
  // An absent Authorization field reads as an empty value, so the second request below is refused.
  IceRoute route = Route([](const HttpRequest& request) -> IceIdentity {
    if (request["Authorization"] == "Bearer good") return std::string("alice");
    return IceRefusal{401, "no valid token"};
  });
  IceReply named =
      route.Reply(Request(http::verb::get, {{"Authorization", "Bearer good"}}), "", kNow);
  EXPECT_EQ(named.response.result_int(), 200);
  EXPECT_NE(named.response.body().find("\"username\":\"1700000000:alice\""), std::string::npos);

  IceReply refused = route.Reply(Request(http::verb::get, {{"Origin", "https://game.example.com"}}),
                                 "10.0.0.1:9", kNow);
  EXPECT_EQ(refused.response.result_int(), 401);
  // The hook's reason goes to the log only; the client gets the standard phrase for the status.
  EXPECT_EQ(refused.response.body(), "Unauthorized\n");
  EXPECT_EQ(refused.counted, Metric::ice_refused_identity);
  // The page may read why it was refused.
  EXPECT_EQ(Field(refused.response, "Access-Control-Allow-Origin"), "https://game.example.com");
  EXPECT_EQ(refused.log, "ice: refused with 401 for 10.0.0.1:9: no valid token");
}

TEST_F(IceRouteTest, AnAllowedOriginGetsTheCorsHeadersAndOthersAre403) {
  auto only_game = [](std::string_view origin) { return origin == "https://game.example.com"; };
  const std::tuple<OriginAllowed, std::string, unsigned, std::string> cases[] = {
      {{}, "https://any.example.com", 200, "https://any.example.com"},
      {{}, "null", 200, "null"},
      {only_game, "https://game.example.com", 200, "https://game.example.com"},
      {only_game, "https://evil.example.com", 403, "<none>"},
      {only_game, "", 403, "<none>"},
  };
  for (const auto& [allowed, origin, status, allow_origin] : cases) {
    IceReply reply =
        Route({}, allowed).Reply(Request(http::verb::get, {{"Origin", origin}}), "", kNow);
    EXPECT_EQ(reply.response.result_int(), status) << origin;
    EXPECT_EQ(Field(reply.response, "Access-Control-Allow-Origin"), allow_origin) << origin;
    if (status == 200) {
      // The answer differs by origin, so Vary stops a shared cache from giving one page's copy to
      // another.
      EXPECT_EQ(Field(reply.response, "Vary"), "Origin");
    }
  }
  // Without an Origin field the check does not apply, even with a restrictive hook.
  IceReply no_page = Route({}, only_game).Reply(Request(http::verb::get), "", kNow);
  EXPECT_EQ(no_page.response.result_int(), 200);
  IceReply refused = Route({}, only_game)
                         .Reply(Request(http::verb::get, {{"Origin", "https://evil.example.com"}}),
                                "1.2.3.4:5", kNow);
  EXPECT_EQ(refused.response.body(), "403 origin not allowed\n");
  EXPECT_EQ(refused.log,
            "ice: refused with 403 for 1.2.3.4:5: origin https://evil.example.com is not allowed");
  EXPECT_EQ(refused.counted, Metric::ice_refused_origin);
}

TEST_F(IceRouteTest, OtherMethodsAre405AndAPreflightIsAnswered) {
  // OPTIONS is in this list because these requests carry no Access-Control-Request-Method: without
  // it there is no preflight, and OPTIONS gets 405 like the rest.
  for (http::verb method : {http::verb::post, http::verb::put, http::verb::delete_,
                            http::verb::head, http::verb::patch, http::verb::options}) {
    IceReply reply = Route().Reply(Request(method, {{"Origin", "https://a.example"}}), "", kNow);
    EXPECT_EQ(reply.response.result_int(), 405) << method;
    EXPECT_EQ(Field(reply.response, "Allow"), "GET, OPTIONS");
    EXPECT_EQ(reply.response.body(), "405 method not allowed\n");
    EXPECT_EQ(reply.counted, Metric::ice_method_not_allowed);
  }
  const auto preflight =
      Request(http::verb::options, {{"Origin", "https://a.example"},
                                    {"Access-Control-Request-Method", "GET"},
                                    {"Access-Control-Request-Headers", "authorization"}});
  IceReply reply = Route().Reply(preflight, "", kNow);
  EXPECT_EQ(reply.response.result_int(), 204);
  EXPECT_EQ(reply.response.body(), "");
  // A 204 has no body and must not carry a Content-Length.
  EXPECT_EQ(Field(reply.response, "Content-Length"), "<none>");
  EXPECT_EQ(Field(reply.response, "Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(Field(reply.response, "Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(Field(reply.response, "Access-Control-Allow-Headers"), "Authorization");
  EXPECT_EQ(reply.counted, Metric::ice_preflights);
  // A preflight is subject to the origin check too: the same request gets 403 instead of 204 when
  // the hook refuses.
  EXPECT_EQ(Route({}, [](std::string_view) { return false; })
                .Reply(preflight, "", kNow)
                .response.result_int(),
            403);
}

TEST_F(IceRouteTest, KeepsTheConnectionAsTheRequestAsks) {
  HttpRequest close = Request(http::verb::get, {{"Connection", "close"}});
  EXPECT_FALSE(Route().Reply(close, "", kNow).response.keep_alive());
  // HTTP/1.0 closes unless asked to keep the connection, the reverse of 1.1, and the reply takes
  // the request's version.
  IceReply old = Route().Reply(Request(http::verb::get, {}, 10), "", kNow);
  EXPECT_EQ(old.response.version(), 10u);
  EXPECT_FALSE(old.response.keep_alive());
}

}  // namespace
}  // namespace switchboard
