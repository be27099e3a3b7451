/*
 * Parses JSON text into a Tree in one forward pass, with its own stack of open containers in place
 * of recursion, so nesting is bounded by the given depth and not by the call stack. ReadValue
 * alternates between BeginValue, which reads a scalar or opens a container, and AfterElement,
 * which stores a finished value and reads the separator behind it. All the readers share one
 * position and return false or failed once an error text is set. A syntax error ends the pass,
 * while a number too large for a double is noted and reading goes on.
 */
#include "support/json/tree_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/hex.hpp"
#include "endpoint/json/lex.hpp"
#include "endpoint/json/scan.hpp"
#include "endpoint/json/utf8.hpp"

namespace switchboard::json {
namespace {

// Sorts members by name (stable) and keeps the last of each run of equal names.
void SortMembers(Tree::Object& members) {
  auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
  // Members already in strictly ascending order have no duplicates either, so nothing is left to
  // do.
  bool strictly_sorted = true;
  for (size_t i = 1; i < members.size() && strictly_sorted; ++i)
    strictly_sorted = members[i - 1].name < members[i].name;
  if (strictly_sorted) return;
  if (members.size() <= 16) {  // insertion sort: stable, no allocation
    for (size_t i = 1; i < members.size(); ++i) {
      for (size_t j = i; j > 0 && by_name(members[j], members[j - 1]); --j)
        std::swap(members[j], members[j - 1]);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), by_name);
  }
  // Equal names now stand together in text order, so skipping a member whose successor has the
  // same name leaves the last one: {"b":1,"a":2,"a":3} becomes a=3, b=1.
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].name == members[i + 1].name) continue;
    // The test avoids moving a member onto itself, which could empty it.
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

// Serves one Run over one text. It keeps pointers into the text, which must outlive it; p_ moves
// from begin_ towards end_ and is compared with end_ before it is read.
class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth) {}

  TreeReadResult Run();

 private:
  // An array or object whose elements are being read.
  struct Frame {
    // Selects which of the two lists below is filled; the other stays empty.
    bool object;
    Tree::Array items;
    Tree::Object members;
    std::string key;  // name of the member whose value is being read
  };
  // The outcome of one step: complete means a whole value is in the caller's Tree, opened means an
  // element has to be read next.
  enum class Step { failed, complete, opened };

  bool ReadValue(Tree& out);
  Step BeginValue(Tree& out);
  Step Open(bool object, Tree& out);
  Step AfterElement(Tree& v);
  bool ReadKey(std::string& key);
  bool ReadString(std::string& out);
  bool ReadEscape(std::string& out);
  bool ReadHex4(std::uint32_t& cp);
  bool ReadNumber(Tree& out);
  bool ReadLiteral(std::string_view word);
  bool ReadDigits(const char* after);

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Fail(std::string text);
  bool Unexpected(std::string_view context);

  // Kept to compute the offsets in error messages.
  const char* begin_;
  const char* p_;
  const char* end_;
  const std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::string error_;
  // The first number that was too large; empty if there was none.
  std::string deferred_;
};

// A result has either a syntax error or a value, the latter possibly with a deferred error. A
// syntax error found after a too large number is the one reported.
TreeReadResult Reader::Run() {
  TreeReadResult result;
  Tree value;
  if (ReadValue(value)) {
    SkipSpace();
    if (p_ == end_) {
      result.value = std::move(value);
      if (!deferred_.empty()) result.deferred = Error::Make(std::move(deferred_));
      return result;
    }
    Unexpected("after top-level value");
  }
  result.syntax = Error::Make(std::move(error_));
  return result;
}

// Reads one value, nested containers included, with an explicit stack.
bool Reader::ReadValue(Tree& out) {
  // Carries each finished value between the steps. For [1,[]] it is 1, then the empty inner array,
  // and at the last bracket the outer array, which is returned because the stack is then empty.
  Tree v;
  for (;;) {
    Step step = BeginValue(v);
    if (step == Step::failed) return false;
    if (step == Step::opened) continue;  // read the first element
    for (;;) {
      if (stack_.empty()) {
        out = std::move(v);
        return true;
      }
      step = AfterElement(v);
      if (step == Step::failed) return false;
      if (step == Step::opened) break;  // read the next element
    }
  }
}

Reader::Step Reader::BeginValue(Tree& out) {
  SkipSpace();
  // Fail returns a bool, so the comma operator drops it and yields the Step.
  if (p_ == end_) return Fail("unexpected end of JSON input"), Step::failed;
  bool ok;
  switch (*p_) {
    case '{':
      return Open(true, out);
    case '[':
      return Open(false, out);
    case '"': {
      ++p_;
      std::string text;
      ok = ReadString(text);
      out.data = std::move(text);
      break;
    }
    case 't':
      out.data = true;
      ok = ReadLiteral("true");
      break;
    case 'f':
      out.data = false;
      ok = ReadLiteral("false");
      break;
    case 'n':
      out.data = Tree::Null{};
      ok = ReadLiteral("null");
      break;
    default:
      if (*p_ == '-' || IsDigit(*p_)) {
        ok = ReadNumber(out);
      } else {
        ok = Unexpected("looking for beginning of value");
      }
  }
  return ok ? Step::complete : Step::failed;
}

// Opens a container: `out` is the empty container if it closes at once.
Reader::Step Reader::Open(bool object, Tree& out) {
  // Checked before the container is known to be empty, so empty ones count too: with a limit of 1,
  // [] is read and [[]] fails.
  if (stack_.size() >= max_depth_) {
    Fail("exceeded maximum nesting depth of " + std::to_string(max_depth_));
    return Step::failed;
  }
  ++p_;
  SkipSpace();
  // An immediate close is accepted only here. After a comma a value or key is required, which is
  // why [1,] and {"a":1,} are errors.
  if (p_ < end_ && *p_ == (object ? '}' : ']')) {
    ++p_;
    if (object)
      out.data = Tree::Object{};
    else
      out.data = Tree::Array{};
    return Step::complete;
  }
  stack_.push_back(Frame{object, {}, {}, {}});
  // An object's frame holds its first key before ReadValue goes on to the value.
  if (object && !ReadKey(stack_.back().key)) return Step::failed;
  return Step::opened;
}

// Adds the completed value v to the innermost container, then reads the
// separator: opened means another element follows, complete means the
// container closed and is now v.
Reader::Step Reader::AfterElement(Tree& v) {
  // The reference stays valid until pop_back below, as nothing is pushed on the stack in between.
  Frame& frame = stack_.back();
  if (frame.object) {
    frame.members.push_back(Member{std::move(frame.key), std::move(v)});
  } else {
    frame.items.push_back(std::move(v));
  }
  SkipSpace();
  if (p_ == end_) return Fail("unexpected end of JSON input"), Step::failed;
  const char c = *p_;
  if (c == ',') {
    ++p_;
    if (frame.object && !ReadKey(frame.key)) return Step::failed;
    return Step::opened;
  }
  if (c != (frame.object ? '}' : ']')) {
    Unexpected(frame.object ? "after object key:value pair" : "after array element");
    return Step::failed;
  }
  ++p_;
  if (frame.object) {
    // Sorting waits for the closing brace, when all members are known, and gives the order and
    // unique names that Tree::Object requires.
    SortMembers(frame.members);
    v.data = std::move(frame.members);
  } else {
    v.data = std::move(frame.items);
  }
  // Only after the list has been moved into v, since this destroys the frame.
  stack_.pop_back();
  return Step::complete;
}

// Reads `"name" :` and leaves the position at the member's value.
bool Reader::ReadKey(std::string& key) {
  SkipSpace();
  if (p_ == end_) return Fail("unexpected end of JSON input");
  if (*p_ != '"') return Unexpected("looking for beginning of object key string");
  ++p_;
  // ReadString appends, and after the first member the key is a moved-from string with unspecified
  // content.
  key.clear();
  if (!ReadString(key)) return false;
  SkipSpace();
  if (p_ == end_) return Fail("unexpected end of JSON input");
  if (*p_ != ':') return Unexpected("after object key");
  ++p_;
  return true;
}

// Reads the rest of a string literal whose opening quote was consumed.
bool Reader::ReadString(std::string& out) {
  for (;;) {
    // Start of the bytes that can be copied unchanged. Valid multi-byte sequences are stepped
    // over, so one append takes them together with the plain text around them.
    const char* run = p_;
    while (p_ < end_) {
      p_ += PlainRun<'"', '\\'>(p_, end_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) break;
      const size_t n = Utf8SequenceLength(std::string_view(p_, end_ - p_));
      if (n == 0) break;
      p_ += n;
    }
    out.append(run, p_);
    if (p_ == end_) return Fail("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!ReadEscape(out)) return false;
    } else if (c < 0x20) {
      return Unexpected("in string literal");
    } else {  // a byte that begins no valid UTF-8 sequence
      // One replacement for each such byte; reading resumes at the very next one.
      out.append(kReplacementCharacter);
      ++p_;
    }
  }
}

// Enters with the position on the backslash and, on success, leaves it behind the whole escape.
bool Reader::ReadEscape(std::string& out) {
  ++p_;
  if (p_ == end_) return Fail("unexpected end of JSON input");
  const char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      // Steps back so that the message describes the bad character and gives its offset.
      --p_;
      return Unexpected("in string escape code");
  }
  std::uint32_t cp;
  if (!ReadHex4(cp)) return false;
  if (cp >= 0xD800 && cp < 0xDC00) {  // high surrogate: needs an escaped low one next
    // Looks ahead without moving: six bytes must remain for a second escape, and any other outcome
    // leaves the position where it is.
    const int low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? Hex4(p_ + 2) : -1;
    if (low >= 0xDC00 && low < 0xE000) {
      p_ += 6;
      AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
    } else {
      out.append(kReplacementCharacter);  // the next escape, if any, is read on its own
    }
    return true;
  }
  // A low surrogate met here has no high one before it.
  if (cp >= 0xDC00 && cp < 0xE000) {
    out.append(kReplacementCharacter);
    return true;
  }
  AppendUtf8(cp, out);
  return true;
}

// Stops on the offending character, so the error offset points at it and not at the start of the
// escape.
bool Reader::ReadHex4(std::uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    if (p_ == end_) return Fail("unexpected end of JSON input");
    const int d = HexDigitValue(*p_);
    if (d < 0) return Unexpected("in \\u hexadecimal character escape");
    cp = cp * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// Requires at least one digit at the position; `after` names what precedes it.
bool Reader::ReadDigits(const char* after) {
  if (p_ == end_) return Fail("unexpected end of JSON input");
  if (!IsDigit(*p_)) return Unexpected(after);
  while (p_ < end_ && IsDigit(*p_)) ++p_;
  return true;
}

bool Reader::ReadNumber(Tree& out) {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  // A leading zero stands alone: in 01 the number ends after 0, and the caller then rejects the 1.
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (!ReadDigits("in numeric literal")) {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!ReadDigits("after decimal point in numeric literal")) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!ReadDigits("in exponent of numeric literal")) return false;
  }
  double d = 0;
  // The syntax was checked above because from_chars follows a different grammar, which also takes
  // words such as "inf".
  const auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    // The same error code covers both ends of the range and leaves d unset, so the text itself
    // decides which case this is.
    if (NumberOverflows(start, p_)) {
      if (deferred_.empty()) deferred_ = TooLargeNumber(start, p_);
      // Null stands in for the number so that the rest of the text is still checked for syntax
      // errors.
      out.data = Tree::Null{};
      return true;
    }
    // The sign survives: -1e-999 becomes -0.0.
    d = *start == '-' ? -0.0 : 0.0;  // underflow reads as zero
  } else if (ec != std::errc() || ptr != p_) {
    return Fail("cannot convert number " + std::string(start, p_));
  }
  out.data = d;
  return true;
}

// Checks the word only: in "truex" the literal succeeds and the caller rejects the x.
bool Reader::ReadLiteral(std::string_view word) {
  for (char expected : word) {
    if (p_ == end_) return Fail("unexpected end of JSON input");
    if (*p_ != expected) return Unexpected("in literal " + std::string(word));
    ++p_;
  }
  return true;
}

// Returns false so that a reader can record the error and leave in one statement.
bool Reader::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

// Reads the current character, so the position must be before end_. Offsets count bytes from zero:
// [1 2] fails at offset 3.
bool Reader::Unexpected(std::string_view context) {
  return Fail("invalid character " + Describe(*p_) + " " + std::string(context) + " at offset " +
              std::to_string(p_ - begin_));
}

}  // namespace

TreeReadResult ReadTree(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth).Run();
}

}  // namespace switchboard::json
