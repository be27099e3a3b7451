/*
 * Checks the JSON form of a WebSocket message in both directions, down to exact bytes and failure
 * codes. Fixed tables pin what DecodeWSMsg accepts and what EncodeWSMsg writes, with EncodedSize
 * held to the real length. The round trip joins both: a random tree becomes a payload, is encoded,
 * decoded and encoded again, and the two texts must match. The tests share no state.
 */
#include "endpoint/envelope.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "support/json/tree_writer.hpp"

namespace switchboard {
namespace {

// Table rows with ids outside the int64 range expect this value whatever their sign: 1e19 and
// -1e300 both give it.
constexpr std::int64_t kMinId = std::numeric_limits<std::int64_t>::min();

std::string PayloadText(const json::Value& v) { return std::string(v.json()); }

// The defaults describe an empty envelope, so a failing row that names just its failure also
// requires that no type, id or payload leaks out of a half-read message.
struct DecodeCase {
  std::string input;
  DecodeFailure failure;
  std::string mtype = "";
  std::int64_t id = 0;
  std::string payload = "null";
};

// A known member of the wrong type is wrong_type; broken JSON, or a top level other than an object
// or null, is not_an_envelope. A number too large for a double depends on its place: as the id it
// is wrong_type, elsewhere not_an_envelope, and with both the id decides. Names match by exact
// case after unescaping, so "ID" is ignored. Fractions are cut toward zero, 3.99 to 3 and -2.9 to
// -2.
TEST(EnvelopeDecodeTest, Table) {
  using enum DecodeFailure;
  const DecodeCase cases[] = {
      {"null", none},
      {" {} ", none},
      {R"({"other":1,"ID":5,"Mtype":"x","Payload":2})", none},
      {R"({"mtype":"OFFER","id":7,"payload":{"sdp":"v=0"}})", none, "OFFER", 7, R"({"sdp":"v=0"})"},
      {R"({"\u006dtype":"M","\u0069d":2})", none, "M", 2},
      {R"({"id":3.99})", none, "", 3},
      {R"({"id":-2.9})", none, "", -2},
      {R"({"id":-0.5})", none, "", 0},
      {R"({"id":1e19})", none, "", kMinId},
      {R"({"id":9223372036854775807})", none, "", kMinId},  // rounds to 2^63
      {R"({"id":-9223372036854775808})", none, "", kMinId},
      {R"({"id":-1e300})", none, "", kMinId},
      {R"({"id":9007199254740993})", none, "", 9007199254740992},
      {R"({"id":"1","id":1})", none, "", 1},  // the later member wins
      {R"({"id":1,"id":"1"})", wrong_type},
      {R"({"payload":{"b":1,"a":[1.0,"<"]}})", none, "", 0, R"({"a":[1,"\u003c"],"b":1})"},
      {R"({"payload":null})", none},
      {R"({"payload":"x","payload":false})", none, "", 0, "false"},
      {"{\"mtype\":\"a\xFF\"}", none, "a\xEF\xBF\xBD"},
      {R"({"mtype":"\ud800"})", none, "\xEF\xBF\xBD"},
      {R"({"id":1e400})", wrong_type},
      {R"({"id":1e400,"payload":1e400})", wrong_type},
      {R"({"mtype":"x","payload":[1e400]})", not_an_envelope},
      {R"({"other":-1e999})", not_an_envelope},
      {R"({"id":null})", wrong_type},
      {R"({"id":"5"})", wrong_type},
      {R"({"id":true})", wrong_type},
      {R"({"mtype":5})", wrong_type},
      {R"({"mtype":null})", wrong_type},
      {R"({"mtype":["x"]})", wrong_type},
      {R"({"mtype":{}})", wrong_type},
      {"", not_an_envelope},
      {"  ", not_an_envelope},
      {R"({"mtype":"x"} )"
       "x",
       not_an_envelope},
      {R"({"mtype":"x"}{})", not_an_envelope},
      {R"([{"mtype":"x"}])", not_an_envelope},
      {R"("x")", not_an_envelope},
      {"1", not_an_envelope},
      {"1e400", not_an_envelope},
      {"-1e400", not_an_envelope},
      {"true", not_an_envelope},
      {R"({"mtype":"x",})", not_an_envelope},
      {R"({"mtype":"x"/**/})", not_an_envelope},
      {R"({"id":01})", not_an_envelope},
      {R"({"id":NaN})", not_an_envelope},
      {"{\"mtype\":\"a\tb\"}", not_an_envelope},
      {"{'mtype':'x'}", not_an_envelope},
  };
  for (const DecodeCase& c : cases) {
    DecodeResult r = DecodeWSMsg(c.input);
    EXPECT_EQ(r.failure, c.failure) << c.input << " error: " << r.error;
    // The error text must be set exactly when the decode fails.
    EXPECT_EQ(r.error.empty(), c.failure == none) << c.input;
    EXPECT_EQ(r.msg.type, c.mtype) << c.input;
    EXPECT_EQ(r.msg.id, c.id) << c.input;
    EXPECT_EQ(PayloadText(r.msg.payload), c.payload) << c.input;
  }
}

TEST(EnvelopeDecodeTest, NumberOutOfRangeReportsReaderError) {
  DecodeResult r = DecodeWSMsg(R"({"payload":[1,1e400,2e400]})");
  EXPECT_EQ(r.failure, DecodeFailure::not_an_envelope);
  EXPECT_NE(r.error.find("1e400"), std::string::npos) << r.error;
  EXPECT_TRUE(r.msg.payload.is_null());
}

TEST(EnvelopeDecodeTest, TooDeepIsNotAnEnvelope) {
  std::string text = R"({"payload":)";
  // The objects are left open, so a reader that went on to the end would report missing input;
  // "depth" in the error shows that the limit stopped it first.
  for (int i = 0; i < 1'000'000; ++i) text += R"({"a":)";
  DecodeResult r = DecodeWSMsg(text);
  EXPECT_EQ(r.failure, DecodeFailure::not_an_envelope);
  EXPECT_NE(r.error.find("depth"), std::string::npos) << r.error;
}

TEST(EnvelopeEncodeTest, Table) {
  json::Tree object;
  object.data = json::Tree::Object{{"a", json::Tree("<&>")}, {"b", json::Tree{}}};
  // A zero id is left out, while mtype and payload are written even when empty or null.
  const std::pair<Envelope, std::string> cases[] = {
      {Envelope{"UNKNOWN", 0, json::Value("")}, R"({"mtype":"UNKNOWN","payload":""})"},
      {Envelope{"D", 3, {}}, R"({"mtype":"D","id":3,"payload":null})"},
      {Envelope{"I", 1, json::Value("1")}, R"({"mtype":"I","id":1,"payload":"1"})"},
      {Envelope{"", 0, {}}, R"({"mtype":"","payload":null})"},
      {Envelope{"X", -5, {}}, R"({"mtype":"X","id":-5,"payload":null})"},
      {Envelope{"X", kMinId, {}}, R"({"mtype":"X","id":-9223372036854775808,"payload":null})"},
      {Envelope{"a\"</b>", 9, json::ToValue(object)},
       R"({"mtype":"a\"\u003c/b\u003e","id":9,"payload":{"a":"\u003c\u0026\u003e","b":null}})"},
  };
  for (const auto& [msg, expected] : cases) {
    EXPECT_EQ(EncodeWSMsg(msg), expected);
    EXPECT_EQ(EncodedSize(msg), expected.size()) << expected;
  }

  std::string out = "prefix";
  AppendWSMsg(Envelope{"A", 0, {}}, out);
  EXPECT_EQ(out, R"(prefix{"mtype":"A","payload":null})");
}

// Builds a random tree from raw bytes and random bit patterns.
json::Tree RandomValue(std::mt19937_64& rng, int depth) {
  json::Tree v;
  // Past depth 3 just the four scalar cases remain, which ends the recursion.
  switch (rng() % (depth > 3 ? 4 : 6)) {
    case 0:
      break;
    case 1:
      v.data = rng() % 2 == 0;
      break;
    case 2: {
      std::uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // Random bits reach subnormals and extreme exponents; infinities and NaN have no JSON form,
      // so their bits are used as an integer divided by 7 instead.
      v.data = std::isfinite(d) ? d : static_cast<double>(static_cast<std::int64_t>(bits)) / 7;
      break;
    }
    case 3: {
      std::string s(rng() % 8, '\0');
      // Two in three characters are ASCII and the rest any byte, so invalid UTF-8 turns up and has
      // to be repaired.
      for (char& c : s) c = static_cast<char>(rng() % 3 ? rng() % 128 : rng() % 256);
      v.data = s;
      break;
    }
    case 4: {
      json::Tree::Array a(rng() % 4);
      for (auto& e : a) e = RandomValue(rng, depth + 1);
      v.data = std::move(a);
      break;
    }
    default: {
      json::Tree::Object o;
      for (int i = rng() % 4; i > 0; --i)
        o.push_back({std::string(1, 'a' + i), RandomValue(rng, depth + 1)});
      // The loop makes names from high to low, such as d, c, b for three members; decoding sorts a
      // payload's names, so they must ascend for the second encoding to match.
      std::reverse(o.begin(), o.end());
      v.data = std::move(o);
    }
  }
  return v;
}

TEST(EnvelopeRoundTripTest, EncodeDecodeEncodeIsStable) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    // IDs travel as doubles: only those within 2^53 survive exactly.
    const auto id =
        static_cast<std::int64_t>(rng() % (std::uint64_t{1} << 54)) - (std::int64_t{1} << 53);
    Envelope msg{std::string(1, static_cast<char>('A' + i % 26)), id,
                 json::ToValue(RandomValue(rng, 0))};
    const std::string text = EncodeWSMsg(msg);
    EXPECT_EQ(EncodedSize(msg), text.size());
    DecodeResult decoded = DecodeWSMsg(text);
    ASSERT_EQ(decoded.failure, DecodeFailure::none) << text << ": " << decoded.error;
    EXPECT_EQ(decoded.msg.type, msg.type);
    EXPECT_EQ(decoded.msg.id, msg.id);
    EXPECT_EQ(EncodeWSMsg(decoded.msg), text);
  }
}

}  // namespace
}  // namespace switchboard
