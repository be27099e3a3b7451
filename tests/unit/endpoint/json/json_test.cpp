/*
 * Checks the canonical JSON reader and the writers, first against fixed expectations and then
 * against a tree model. Read returns canonical text, or a syntax error with no output, or a
 * deferred range error with null in the number's place. ExpectSameAsTree requires ReadTree
 * followed by AppendTree to give the same bytes and error texts, for fixed, shifted and random
 * inputs. Other tests pin the writers' number and string forms and take a very deep tree through
 * writing, copying, comparing and destruction.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>

#include "endpoint/json/canonical.hpp"
#include "endpoint/json/reader.hpp"
#include "endpoint/json/writer.hpp"
#include "support/json/tree_reader.hpp"
#include "support/json/tree_writer.hpp"

namespace switchboard::json {
namespace {

using namespace std::literals;
constexpr std::size_t kDepth = Limits{}.max_json_depth;

std::string Write(const Tree& v) {
  std::string out;
  AppendTree(v, out);
  return out;
}

// Reads `text`, which must be well-formed, and writes it back.
std::string Normalize(std::string_view text) {
  ReadResult r = Read(text);
  EXPECT_FALSE(r.syntax) << text << ": " << r.syntax.text();
  EXPECT_FALSE(r.deferred) << text;
  return r.json;
}

std::string ReadString(std::string_view text) {
  ReadResult r = Read(text);
  // An error comes back as text, so a rejected row shows its reason in the failed comparison;
  // otherwise the output literal is unescaped to raw bytes.
  if (r.syntax) return "syntax error: " + r.syntax.text();
  return DecodeString(r.json);
}

// The sv suffix keeps the NUL byte of "{}\0" in the view; without it the text would end at {} and
// be valid.
TEST(JsonReadTest, RejectsWhatStrictJsonForbids) {
  // clang-format off
  const std::string_view cases[] = {
      "", " \t\r\n", "01", "-01", "00", "+1", ".5", "1.", "1.e1", "1e", "1e+", "-", "-a", "0x10",
      "NaN", "Infinity", "-Infinity", "[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{,}", "{\"a\" 1}",
      "{\"a\":}", "{a:1}", "{'a':1}", "'a'", "/*c*/{}", "// c\n{}", "{}/**/", "tru", "nul", "True",
      "\"a\tb\"", "\"a\nb\"", "\"\x01\"", "\"\\x\"", "\"\\u12g4\"", "\"\\u12\"", "\"abc", "[", "]",
      "{\"a\":", "{\"a\"", "1 2", "{}x", "{}{}", "\xEF\xBB\xBF{}", "\v{}", "\f{}", "{}\0"sv,
      "[\xFF]", "\"\\ud83d\\u12\"",
  };
  // clang-format on
  for (std::string_view text : cases) {
    ReadResult r = Read(text);
    EXPECT_TRUE(r.syntax) << "accepted: " << text;
    // Output made before the error must be dropped, as in {}x, where a whole value precedes the
    // bad byte.
    EXPECT_TRUE(r.json.empty()) << text;
    EXPECT_TRUE(ReadTree(text).syntax) << "tree reader accepted: " << text;
  }
}

TEST(JsonReadTest, ErrorTextNamesTheProblem) {
  // Offsets count bytes from zero, so the x in {} x is at 3; a control byte is named in hex, not
  // put raw into the message.
  EXPECT_EQ(Read("{} x").syntax.text(), "invalid character 'x' after top-level value at offset 3");
  EXPECT_EQ(Read("").syntax.text(), "unexpected end of JSON input");
  EXPECT_EQ(Read("[\x01]").syntax.text(),
            "invalid character byte 0x01 looking for beginning of value at offset 1");
}

TEST(JsonReadTest, AcceptsAndNormalizes) {
  // Names sort by the bytes of their decoded form: the empty name first, then B (0x42), a and ab,
  // with U+00E9, whose first byte is 0xC3, after z. A repeated name keeps its last value, so q,
  // given as 1, 18 and 20, ends as 20. -0 keeps its sign.
  const std::pair<const char*, const char*> cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , true , false , null ] } \r\n", R"({"a":[1,true,false,null]})"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"ab":1,"a":2,"B":3,"":4})", R"({"":4,"B":3,"a":2,"ab":1})"},
      {"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},
      {R"([{"y":[],"x":{}},[[]]])", R"([{"x":{},"y":[]},[[]]])"},
      {R"([0,-0,1.0,1E2,1e+2,25e-1,-0.5])", R"([0,-0,1,100,100,2.5,-0.5])"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\u0008\u000c\n\r\t")"},
      // Big enough to be sorted by the general path; duplicates keep the last value.
      {R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,)"
       R"("e":13,"d":14,"c":15,"b":16,"a":17,"q":18,"a":19,"q":20})",
       R"({"a":19,"b":16,"c":15,"d":14,"e":13,"f":12,"g":11,"h":10,"i":9,"j":8,"k":7,"l":6,)"
       R"("m":5,"n":4,"o":3,"p":2,"q":20})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(Normalize(input), expected) << input;
}

TEST(JsonReadTest, RepairsInvalidText) {
  const std::string kBad = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\"\xF0\x9F\x98\x80\xC3\xA9\"", "\xF0\x9F\x98\x80\xC3\xA9"},  // valid UTF-8 kept
      {"\"a\xFF"
       "b\"",
       "a" + kBad + "b"},
      {"\"\xE2\x82"
       "a\"",
       kBad + kBad + "a"},                                  // truncated sequence
      {"\"\xE2\x82\"", kBad + kBad},                        // truncated at the quote
      {"\"\xED\xA0\x80\"", kBad + kBad + kBad},             // encoded surrogate
      {"\"\xC0\xAF\"", kBad + kBad},                        // overlong
      {"\"\xE0\x80\xAF\"", kBad + kBad + kBad},             // overlong
      {"\"\xF4\x90\x80\x80\"", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\"\x80\xBF\"", kBad + kBad},                        // lone continuation bytes
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", kBad},
      {R"("\ud83dx")", kBad + "x"},
      {R"("\ud83d\u0041")", kBad + "A"},
      {R"("\ud83d\n")", kBad + "\n"},
      {R"("\ude00\ud83d")", kBad + kBad},
      {R"("\ud83d\ud83d\ude00")", kBad + "\xF0\x9F\x98\x80"},
      {R"("\u0000\u00e9\u20AC")", std::string("\0", 1) + "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(ReadString(input), expected) << input;
}

TEST(JsonReadTest, NumberRange) {
  // A number too large for a double is not a syntax error: reading goes on, null takes its place,
  // and the deferred error names 1e400, the first of the two.
  ReadResult big = Read(R"({"a":[1e400,-1e500],"b":2})");
  EXPECT_FALSE(big.syntax);
  ASSERT_TRUE(big.deferred);
  EXPECT_NE(big.deferred.text().find("1e400"), std::string::npos) << big.deferred.text();
  EXPECT_EQ(big.json, R"({"a":[null,null],"b":2})");

  // Numbers too small for a double round to zero, keeping their sign, and count as no error:
  // Normalize also requires that nothing is deferred.
  const std::pair<const char*, const char*> small[] = {
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"0.0000e999999999999999999", "0"},
      {"5e-324", "5e-324"},
      {"1e-310", "1e-310"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000001",
       "0"},
  };
  for (const auto& [input, expected] : small) EXPECT_EQ(Normalize(input), expected) << input;
  // The exponent alone doesn't decide: 123456789e301 is about 1.2e309, over the limit near
  // 1.8e308, and 0.000001e315 is 1e309.
  EXPECT_TRUE(Read("123456789e301").deferred);
  EXPECT_TRUE(Read("0.000001e315").deferred);
}

TEST(JsonReadTest, NestingLimit) {
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  ReadResult deepest = Read(nested(kDepth, "[", "]"));
  EXPECT_FALSE(deepest.syntax) << deepest.syntax.text();
  EXPECT_EQ(deepest.json, nested(kDepth, "[", "]"));
  EXPECT_FALSE(Read(nested(kDepth - 1, "{\"a\":", "}")).syntax);

  EXPECT_TRUE(Read(nested(kDepth + 1, "[", "]")).syntax);
  // The clock also covers building the texts; the generous bound is there to catch work that grows
  // with the square of the depth.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& text : {std::string(1'000'000, '['), nested(1'000'000, "{\"a\":", "}"),
                                  nested(1'000'000, "[[],", "]")}) {
    ReadResult r = Read(text);
    ASSERT_TRUE(r.syntax);
    EXPECT_NE(r.syntax.text().find("nesting depth"), std::string::npos) << r.syntax.text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(JsonReadTest, OuterMembersAsReceived) {
  // With as_received the outermost object keeps its order and even its repeated b, while objects
  // inside it are still sorted.
  const ReadResult r = Read(R"({ "b" : {"d":1,"c":2}, "a":[{"y":1,"x":2}], "b":2 })",
                            {kDepth, OuterMembers::as_received});
  EXPECT_FALSE(r.syntax);
  EXPECT_EQ(r.json, R"({"b":{"c":2,"d":1},"a":[{"x":2,"y":1}],"b":2})");
}

// The canonicalising reader against the tree model: reading a text into a
// tree and writing the tree must give the same bytes and the same errors.
void ExpectSameAsTree(std::string_view text) {
  const ReadResult direct = Read(text);
  const TreeReadResult tree = ReadTree(text);
  // A failed ASSERT returns from this helper alone, so the caller's loop goes on to the next text.
  ASSERT_EQ(static_cast<bool>(direct.syntax), static_cast<bool>(tree.syntax)) << text;
  if (direct.syntax) {
    EXPECT_EQ(direct.syntax.text(), tree.syntax.text()) << text;
    return;
  }
  EXPECT_EQ(direct.json, Write(tree.value)) << text;
  ASSERT_EQ(static_cast<bool>(direct.deferred), static_cast<bool>(tree.deferred)) << text;
  if (direct.deferred) {
    EXPECT_EQ(direct.deferred.text(), tree.deferred.text()) << text;
  }
}

TEST(JsonReadTest, SameAsTreeModel) {
  // clang-format off
  const std::string_view cases[] = {
      // Names whose escapes sort differently from the characters they stand for.
      R"({"=":1,"<":2})", R"({"!":1,"\"":2})", R"({"a!":1,"a":2,"a\"":3})",
      R"({"a\u0000":1,"a":2,"\u0000":3})", R"({"\u2028":1,"\u2027":2,"\u2029":3})",
      R"({"&":1,"%":2,"'":3,">":4,"?":5})", "{\"\xE2\x80\xA8\":1,\"\\u2028\":2}",
      // The same name spelled differently: the later one wins.
      "{\"\xC3\xA9\":1,\"\\u00e9\":2}", R"({"\u003c":1,"<":2,"\/":3,"/":4})",
      R"({"b":1,"a":2,"b":3,"a":4,"b":5})", R"({"a":{"y":1,"x":2},"a":[{"z":1,"y":{"x":1,"w":2}}]})",
      R"({"b":{"d":[{"f":1,"e":2}],"c":{}},"a":[]})", R"([{"b":1,"a":2},{"d":3,"c":4}])",
      R"({"x":1,"y":2,"x":{"q":[1,{"b":2,"a":3}]}})",
      // Numbers: verbatim integers, conversions, thresholds, range.
      "[0,-0,7,-7,100,999999999999999,-999999999999999,9999999999999999,12345678901234567890]",
      "[1e20,1E21,1e21,123456789012345678901,0.1e1,-0.0,1e-7,0.000001,0.0000001,1.5e-7,2.50]",
      "[1e400,-1e400,1e-400,-1e-400,4.9e-324,2.4e-324,1.7976931348623158e308,1.8e308]",
      R"({"a":1e400,"b":{"c":2e400}})", "[0.00000000000000000001e-290]",
      // Strings: escapes, repairs, the writer's escapes.
      R"(["\/\b\f\n\r\t\"\\","\u0041\u00e9\u20ac\ud83d\ude00","<>&","\u003c\u003E\u0026"])",
      R"(["\ud800","\udc00","\ud800\ud800","\ud800\udc00\udc00","\ud83dx","\u2028\u2029"])",
      "[\"\xFF\xFE\",\"\xC0\x80\",\"\xED\xA0\x80\",\"\xF4\x90\x80\x80\",\"\xE2\x80\xA8\xE2\x80\xA9\x7F\"]",
      "[\"\xE2\x82\",\"\xF0\x9F\x98\",\"a\xC3\"]",
      // White space, empty containers, literals.
      " \t\n\r[ { } , [ ] , true , false , null , \"\" ] \r\n", "{ \"a\" : { \"b\" : [ ] } }",
      // Errors: the texts must match too.
      "", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[\"\\x\"]", "[\"\\u12g4\"]", "\"abc", "{\"a\":1}x",
      "[1 2]", "{\"a\":[1,{\"b\":}]}", "[01]", "[-]", "[1.]", "[1e+]", "nul", "[\"a\x01\"]",
  };
  // clang-format on
  for (std::string_view text : cases) ExpectSameAsTree(text);
}

// Strings are scanned 16 bytes at a time: every kind of character that ends
// the fast copy, at every place around a block's edge, and an escape split
// across two blocks.
TEST(JsonReadTest, StringScanAtEveryOffset) {
  const std::string_view inserts[] = {R"(\r\n)",  R"(\")", R"(\\)", R"(\/)", R"(\u0041)", "<",
                                      "\xC3\xA9", "\x7F",  "\x01",  "\xFF",  R"(\b)"};
  for (std::string_view insert : inserts) {
    // Forty starting places carry the insert across the block edges at 16 and 32; at % 17 varies
    // the tail too, so the closing quote moves within its block.
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string text = "\"" + std::string(at, 'a') + std::string(insert) + "z\\n" +
                               std::string(at % 17, 'b') + "\"";
      ExpectSameAsTree(text);
      ExpectSameAsTree(text.substr(0, text.size() - 1));  // never closed
    }
  }
  for (std::size_t at = 0; at < 40; ++at) {
    ExpectSameAsTree("\"" + std::string(at, 'a') + "\\");  // ends inside an escape
  }
}

// A random JSON text with random spacing, member order, repeated names,
// escapes and numbers; sometimes one byte is broken.
class RandomText {
 public:
  explicit RandomText(std::uint64_t seed) : rng_(seed) {}

  std::string Make() {
    std::string out;
    Value(out, 0);
    // One text in eight gets a single byte overwritten by one of the 12 listed, a count Pick(12)
    // has to match. The check for empty keeps Pick from taking a remainder by zero.
    if (Pick(8) == 0 && !out.empty()) out[Pick(out.size())] = "\"\\{}[],:0e\xFF "[Pick(12)];
    return out;
  }

 private:
  // Returns 0 to n - 1; n must not be zero. Choices draw on one generator in turn, so an added or
  // removed call changes the texts that follow, even with the same seed.
  std::size_t Pick(std::size_t n) { return rng_() % n; }
  void Space(std::string& out) {
    while (Pick(4) == 0) out += " \t\r\n"[Pick(4)];
  }
  void Value(std::string& out, int depth) {
    Space(out);
    // The top level is an array or an object, cases 5 and 6; beyond depth 4 just the scalar cases
    // 0 to 4 are left, so containers nest at most five deep.
    switch (depth == 0 ? 5 + Pick(2) : Pick(depth > 4 ? 5 : 7)) {
      case 0:
        out += Pick(3) == 0 ? "true" : Pick(2) ? "false" : "null";
        break;
      case 1:
      case 2:
        Number(out);
        break;
      case 3:
      case 4:
        String(out);
        break;
      case 5:
        out += '[';
        for (std::size_t i = 0, n = Pick(5); i < n; ++i) {
          if (i) out += ',';
          Value(out, depth + 1);
        }
        Space(out);
        out += ']';
        break;
      default:
        out += '{';
        for (std::size_t i = 0, n = Pick(7); i < n; ++i) {
          if (i) out += ',';
          Space(out);
          String(out, true);
          Space(out);
          out += ':';
          Value(out, depth + 1);
        }
        Space(out);
        out += '}';
    }
    Space(out);
  }
  void Number(std::string& out) {
    if (Pick(2)) out += '-';
    if (Pick(4) == 0) {
      out += '0';
    } else {
      out += static_cast<char>('1' + Pick(9));
      // Mostly up to 3 further digits, but now and then up to 24, more than a double can hold
      // exactly.
      for (std::size_t i = Pick(Pick(4) == 0 ? 25 : 4); i > 0; --i)
        out += static_cast<char>('0' + Pick(10));
    }
    if (Pick(3) == 0) out += "." + std::to_string(Pick(1000));
    if (Pick(3) == 0) {
      out += "eE"[Pick(2)];
      if (Pick(2)) out += "+-"[Pick(2)];
      // Half of the exponents are drawn from 0 to 699, far enough to overflow, or to reach zero
      // with a minus.
      out += std::to_string(Pick(2) ? Pick(30) : Pick(700));
    }
  }
  void String(std::string& out, bool name = false) {
    // Names come from a small set of spellings, so that they repeat and clash.
    static constexpr std::string_view kPieces[] = {
        "a",       "b",       "\\u0061",  "<",       "\\u003c",      "\\\"",    "!",
        "\\n",     "\\u0000", "\xC3\xA9", "\\u00e9", "\xE2\x80\xA8", "\\u2028", "\\ud83d\\ude00",
        "\\ud800", "\xFF",    "\\/",      "&",       "\xE2\x82",     "~\x7F",   "\\t",
        "\\b"};
    out += '"';
    for (std::size_t i = 0, n = Pick(name ? 3 : 6); i < n; ++i) out += kPieces[Pick(name ? 8 : 22)];
    out += '"';
  }

  std::mt19937_64 rng_;
};

TEST(JsonReadTest, RandomTextsSameAsTreeModel) {
  RandomText random(7);
  for (int i = 0; i < 20000; ++i) ExpectSameAsTree(random.Make());
}

TEST(JsonWriteTest, DeepTreesNeedNoStack) {
  constexpr size_t kTreeDepth = 1'000'000;  // far beyond the reader's limit: built by hand
  Tree root;
  Tree* leaf = &root;
  for (size_t i = 0; i < kTreeDepth; ++i) {
    if (i % 2) {
      leaf->data = Tree::Array(1);
      // leaf follows the single child down; the containers aren't resized afterwards, so the
      // pointer stays valid.
      leaf = &std::get<Tree::Array>(leaf->data)[0];
    } else {
      leaf->data = Tree::Object{Member{"k", Tree{}}};
      leaf = &std::get<Tree::Object>(leaf->data)[0].value;
    }
  }
  const std::string text = Write(root);
  // Each pair of levels adds six characters for {"k":} and two for [], and the innermost null adds
  // 4: 500,000 * 8 + 4 = 4,000,004.
  EXPECT_EQ(text.size(), kTreeDepth / 2 * (6 + 2) + 4);
  EXPECT_EQ(text.substr(0, 10), R"({"k":[{"k")");

  Tree copy = root;
  EXPECT_TRUE(copy == root);
  *leaf = Tree("changed");
  // leaf points into root, so this change at the very bottom must not show in the copy.
  EXPECT_FALSE(copy == root);
  copy = root;
  EXPECT_EQ(Write(copy), Write(root));
  // The destructors run here and must not recurse a million levels.
}

TEST(JsonValueTest, Equality) {
  // Numbers compare by value, so 0 equals -0 although the writer spells them differently, and
  // member order in the text makes no difference.
  const std::pair<const char*, const char*> equal[] = {
      {"[1,[2,{\"a\":[]}]]", "[1.0,[2,{\"a\":[]}]]"},
      {"{\"a\":1,\"b\":[0]}", "{\"b\":[-0],\"a\":1}"}};
  const std::pair<const char*, const char*> different[] = {
      {"[1,[2]]", "[1,[3]]"}, {"[[1]]", "[[1,1]]"},   {"[{\"a\":[1]}]", "[{\"b\":[1]}]"},
      {"[[]]", "[{}]"},       {"[[\"1\"]]", "[[1]]"}, {"[[true]]", "[[false]]"}};
  for (const auto& [a, b] : equal)
    EXPECT_TRUE(ReadTree(a).value == ReadTree(b).value) << a << " " << b;
  for (const auto& [a, b] : different)
    EXPECT_FALSE(ReadTree(a).value == ReadTree(b).value) << a << " " << b;
}

TEST(JsonWriteTest, Numbers) {
  // Nonzero magnitudes from 1e-6 to below 1e21 get plain digits, others an exponent: 0.000001
  // stays, 0.0000001 becomes 1e-7. 9007199254740993 is 2^53 + 1, which a double can't hold, so it
  // is already 2^53 when the writer gets it.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {0.0, "0"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {9007199254740993.0, "9007199254740992"},
      {1e100, "1e+100"},
      {-1e-100, "-1e-100"},
      {std::nan(""), "null"},
      {HUGE_VAL, "null"},
  };
  for (const auto& [number, expected] : cases) {
    std::string out;
    AppendNumber(number, out);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonWriteTest, Strings) {
  // Besides quotes, backslashes and control characters, <, > and & are escaped, and so are U+2028
  // and U+2029, while their neighbours U+2027 and U+202A pass through. The explicit length 4 keeps
  // the leading NUL, which would otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"plain /text~\x7F", "\"plain /text~\x7F\""},
      {"\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {std::string("\0\x08\x0c\x1f", 4), R"("\u0000\u0008\u000c\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA\xC3\xA9\xF0\x9F\x98\x80",
       "\"\xE2\x80\xA7\xE2\x80\xAA\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF\xE2\x80", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // invalid UTF-8 repaired
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    AppendString(text, out);
    EXPECT_EQ(out, expected);
    // The size counts both quotes and any repairs: the last row's 4 bytes need 1 + 3 * 3 + 2 = 12.
    EXPECT_EQ(StringLiteralSize(text), expected.size()) << expected;
  }
}

}  // namespace
}  // namespace switchboard::json
