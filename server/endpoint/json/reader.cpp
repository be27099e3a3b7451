#include "endpoint/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/hex.hpp"
#include "endpoint/json/canonical.hpp"
#include "endpoint/json/lex.hpp"
#include "endpoint/json/scan.hpp"
#include "endpoint/json/utf8.hpp"
#include "endpoint/json/writer.hpp"

namespace switchboard::json {
namespace {

// Integers of up to this many digits are doubles exactly, and their shortest
// form is their own text: they are copied without conversion.
constexpr std::size_t kExactIntegerDigits = 15;

// Objects of up to this many members are sorted by insertion.
constexpr std::ptrdiff_t kInsertionSortMembers = 16;

// Work space kept between reads on one thread, up to this many bytes each.
constexpr std::size_t kRetainedScratch = 64 * 1024;

// An array or object whose elements are being read.
struct Frame {
  bool object;
  bool ordered;           // an object whose members are put in order when it closes
  bool tracked;           // an object whose members' places are noted: ordered, or outermost
  bool sorted;            // member names so far strictly ascending
  std::size_t start;      // output offset just after the opening bracket
  std::size_t first;      // index of the frame's first member in the member list
  std::size_t last_name;  // output offset of the latest member's name
  std::size_t name_size;  // and its size, quotes included
};

// A member of an open object: output offsets of its name's opening quote,
// of its value and of the end of its value.
struct MemberSpan {
  std::size_t begin;
  std::size_t value;
  std::size_t end;
};

// The stacks of a read, reused by the next read on the same thread.
struct Scratch {
  std::vector<Frame> frames;
  std::vector<MemberSpan> members;
  std::string sorted;  // an object's members being put in order

  void Release() {
    frames.clear();
    members.clear();
    sorted.clear();
    if (frames.capacity() * sizeof(Frame) > kRetainedScratch) frames = {};
    if (members.capacity() * sizeof(MemberSpan) > kRetainedScratch) members = {};
    if (sorted.capacity() > kRetainedScratch) sorted = {};
  }
};

class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options, std::string& out, Scratch& scratch,
         std::vector<MemberOffsets>& outer_members)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(options.max_depth),
        sort_outer_(options.outer_members == OuterMembers::sorted),
        out_(out),
        stack_(scratch.frames),
        members_(scratch.members),
        sorted_(scratch.sorted),
        outer_members_(outer_members) {}

  // Reads the whole text; on failure error() tells why.
  bool Run();
  std::string& error() { return error_; }
  std::string& deferred() { return deferred_; }

 private:
  enum class Step { failed, complete, opened };

  bool ReadValue();
  Step BeginValue();
  Step Open(bool object);
  Step AfterElement();
  void SortMembers(const Frame& frame);
  bool ReadKey();
  void TrackMember(Frame& frame, std::size_t begin);
  // Hands the outermost object's members, as received, to the result.
  void NoteOuterMembers(const Frame& frame);
  bool ReadString();
  bool ReadEscape();
  bool ReadHex4(std::uint32_t& cp);
  bool ReadNumber();
  bool ReadLiteral(std::string_view word);
  bool ReadDigits(const char* after);

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Fail(std::string text);
  bool Unexpected(std::string_view context);

  const char* begin_;
  const char* p_;
  const char* end_;
  const std::size_t max_depth_;
  const bool sort_outer_;
  std::string& out_;
  std::vector<Frame>& stack_;
  std::vector<MemberSpan>& members_;
  std::string& sorted_;
  std::vector<MemberOffsets>& outer_members_;
  std::string error_;
  std::string deferred_;
};

bool Reader::Run() {
  if (!ReadValue()) return false;
  SkipSpace();
  return p_ == end_ || Unexpected("after top-level value");
}

// Reads one value, nested containers included, with an explicit stack.
bool Reader::ReadValue() {
  for (;;) {
    Step step = BeginValue();
    if (step == Step::failed) return false;
    if (step == Step::opened) continue;  // read the first element
    for (;;) {
      if (stack_.empty()) return true;
      step = AfterElement();
      if (step == Step::failed) return false;
      if (step == Step::opened) break;  // read the next element
    }
  }
}

Reader::Step Reader::BeginValue() {
  SkipSpace();
  if (p_ == end_) return Fail("unexpected end of JSON input"), Step::failed;
  bool ok;
  switch (*p_) {
    case '{':
      return Open(true);
    case '[':
      return Open(false);
    case '"':
      ++p_;
      ok = ReadString();
      break;
    case 't':
      ok = ReadLiteral("true");
      break;
    case 'f':
      ok = ReadLiteral("false");
      break;
    case 'n':
      ok = ReadLiteral("null");
      break;
    default:
      if (*p_ == '-' || IsDigit(*p_)) {
        ok = ReadNumber();
      } else {
        ok = Unexpected("looking for beginning of value");
      }
  }
  return ok ? Step::complete : Step::failed;
}

// Opens a container; complete if it closes at once.
Reader::Step Reader::Open(bool object) {
  if (stack_.size() >= max_depth_) {
    Fail("exceeded maximum nesting depth of " + std::to_string(max_depth_));
    return Step::failed;
  }
  ++p_;
  out_ += object ? '{' : '[';
  SkipSpace();
  if (p_ < end_ && *p_ == (object ? '}' : ']')) {
    ++p_;
    out_ += *(p_ - 1);
    return Step::complete;
  }
  const bool ordered = object && (sort_outer_ || !stack_.empty());
  const bool tracked = ordered || (object && stack_.empty());
  stack_.push_back(Frame{object, ordered, tracked, true, out_.size(), members_.size(), 0, 0});
  if (object && !ReadKey()) return Step::failed;
  return Step::opened;
}

// Ends the element just written to the innermost container, then reads the
// separator: opened means another element follows, complete means the
// container closed.
Reader::Step Reader::AfterElement() {
  Frame& frame = stack_.back();
  if (frame.tracked) members_.back().end = out_.size();
  SkipSpace();
  if (p_ == end_) return Fail("unexpected end of JSON input"), Step::failed;
  const char c = *p_;
  if (c == ',') {
    ++p_;
    out_ += ',';
    if (frame.object && !ReadKey()) return Step::failed;
    return Step::opened;
  }
  if (c != (frame.object ? '}' : ']')) {
    Unexpected(frame.object ? "after object key:value pair" : "after array element");
    return Step::failed;
  }
  ++p_;
  if (frame.ordered && !frame.sorted) SortMembers(frame);
  if (frame.tracked && !frame.ordered) NoteOuterMembers(frame);
  out_ += c;
  members_.resize(frame.first);
  stack_.pop_back();
  return Step::complete;
}

// Rewrites the frame's members (the output from frame.start on) in order of
// their names, keeping only the last of each run of equal names.
void Reader::SortMembers(const Frame& frame) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.first);
  auto name = [&](const MemberSpan& m) {
    const std::string_view out(out_);
    return out.substr(m.begin, StringEnd(out, m.begin) - m.begin);
  };
  auto less = [&](const MemberSpan& a, const MemberSpan& b) { return NameLess(name(a), name(b)); };
  if (members_.end() - first <= kInsertionSortMembers) {  // stable, no allocation
    for (auto i = first + 1; i < members_.end(); ++i)
      for (auto j = i; j > first && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
  } else {
    std::stable_sort(first, members_.end(), less);
  }
  sorted_.clear();
  for (auto m = first; m != members_.end(); ++m) {
    // Equal names have equal canonical text; the later member sorts last.
    if (m + 1 != members_.end() && name(*m) == name(*(m + 1))) continue;
    if (!sorted_.empty()) sorted_ += ',';
    sorted_.append(out_, m->begin, m->end - m->begin);
  }
  out_.replace(frame.start, std::string::npos, sorted_);
  sorted_.clear();
}

// Reads `"name" :`, writes `"name":` and leaves the position at the value.
bool Reader::ReadKey() {
  SkipSpace();
  if (p_ == end_) return Fail("unexpected end of JSON input");
  if (*p_ != '"') return Unexpected("looking for beginning of object key string");
  ++p_;
  const std::size_t begin = out_.size();
  if (!ReadString()) return false;
  if (Frame& frame = stack_.back(); frame.tracked) TrackMember(frame, begin);
  SkipSpace();
  if (p_ == end_) return Fail("unexpected end of JSON input");
  if (*p_ != ':') return Unexpected("after object key");
  ++p_;
  out_ += ':';
  return true;
}

// Notes the member whose name was just written from `begin` on, and whether
// the names are still in order.
void Reader::TrackMember(Frame& frame, std::size_t begin) {
  const std::size_t size = out_.size() - begin;
  if (members_.size() > frame.first && frame.sorted) {
    const std::string_view out(out_);
    frame.sorted = NameLess(out.substr(frame.last_name, frame.name_size), out.substr(begin, size));
  }
  frame.last_name = begin;
  frame.name_size = size;
  members_.push_back(MemberSpan{begin, begin + size + 1, 0});  // the value follows ':'
}

void Reader::NoteOuterMembers(const Frame& frame) {
  for (auto m = members_.begin() + static_cast<std::ptrdiff_t>(frame.first); m != members_.end();
       ++m)
    outer_members_.push_back(MemberOffsets{m->begin, m->value, m->end});
}

// Reads the rest of a string literal whose opening quote was consumed and
// writes it as the writer would.
// An escape whose canonical form is itself.
bool IsCanonicalEscape(char c) { return c == 'n' || c == 'r' || c == 't' || c == '"' || c == '\\'; }

// The length of a string literal's rest (from just after its opening quote
// to just after its closing one) when it is already in canonical form:
// nothing but plain ASCII and the escapes copied as they stand. 0 when it is
// not, or does not end. Escapes are stepped over inside each 16-byte block,
// so that text with frequent escapes ("\r\n") is scanned as fast as without.
std::size_t CanonicalStringLength(const char* p, const char* end) {
  const char* const start = p;
#ifdef __SSE2__
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // controls and non-ASCII
    for (char special : {'"', '\\', '<', '>', '&'})
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(special)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    std::size_t step = 16;
    while (mask != 0) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
      if (p[i] == '"') return p + i + 1 - start;
      if (p[i] != '\\' || end - (p + i) < 2 || !IsCanonicalEscape(p[i + 1])) return 0;
      mask &= ~(3u << i);      // the backslash and the character it escapes
      if (i == 15) step = 17;  // that character opens the next block
    }
    p += step;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1 - start;
    if (c == '\\') {
      if (end - p < 2 || !IsCanonicalEscape(p[1])) return 0;
      p += 2;
      continue;
    }
    if (c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&') return 0;
    ++p;
  }
  return 0;
}

bool Reader::ReadString() {
  out_ += '"';
  // Most strings need no rewriting: copy them in one piece.
  if (const std::size_t length = CanonicalStringLength(p_, end_)) {
    out_.append(p_, length);
    p_ += length;
    return true;
  }
  for (;;) {
    const std::size_t run = PlainRun<'"', '\\', '<', '>', '&'>(p_, end_);
    out_.append(p_, run);
    p_ += run;
    if (p_ == end_) return Fail("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out_ += '"';
      return true;
    }
    if (c == '\\') {
      if (!ReadEscape()) return false;
    } else if (c < 0x20) {
      return Unexpected("in string literal");
    } else if (c < 0x80) {  // '<', '>' or '&'
      AppendStringCharacter(c, out_);
      ++p_;
    } else if (const std::size_t n = Utf8SequenceLength(std::string_view(p_, end_ - p_)); n == 0) {
      out_.append(kReplacementCharacter);
      ++p_;
    } else if (IsLineSeparator(p_, n)) {
      AppendStringCharacter(p_[2] == '\xA8' ? 0x2028 : 0x2029, out_);
      p_ += n;
    } else {
      out_.append(p_, n);
      p_ += n;
    }
  }
}

bool Reader::ReadEscape() {
  ++p_;
  if (p_ == end_) return Fail("unexpected end of JSON input");
  const char c = *p_++;
  // These escapes are already in canonical form: copy them as they stand.
  if (IsCanonicalEscape(c)) {
    out_.append(p_ - 2, 2);
    return true;
  }
  std::uint32_t cp;
  switch (c) {
    case '/':
      cp = '/';
      break;
    case 'b':
      cp = '\b';
      break;
    case 'f':
      cp = '\f';
      break;
    case 'u':
      if (!ReadHex4(cp)) return false;
      break;
    default:
      --p_;
      return Unexpected("in string escape code");
  }
  if (cp >= 0xD800 && cp < 0xDC00) {  // high surrogate: needs an escaped low one next
    const int low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? Hex4(p_ + 2) : -1;
    if (low >= 0xDC00 && low < 0xE000) {
      p_ += 6;
      AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out_);
    } else {
      out_.append(kReplacementCharacter);  // the next escape, if any, is read on its own
    }
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    out_.append(kReplacementCharacter);
  } else {
    AppendStringCharacter(cp, out_);
  }
  return true;
}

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

bool Reader::ReadNumber() {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  const char* digits = p_;
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (!ReadDigits("in numeric literal")) {
    return false;
  }
  bool integer = true;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    integer = false;
    if (!ReadDigits("after decimal point in numeric literal")) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    integer = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!ReadDigits("in exponent of numeric literal")) return false;
  }
  if (integer && static_cast<std::size_t>(p_ - digits) <= kExactIntegerDigits) {
    out_.append(start, p_);
    return true;
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    if (NumberOverflows(start, p_)) {
      if (deferred_.empty()) deferred_ = TooLargeNumber(start, p_);
      out_ += "null";
      return true;
    }
    d = *start == '-' ? -0.0 : 0.0;  // underflow reads as zero
  } else if (ec != std::errc() || ptr != p_) {
    return Fail("cannot convert number " + std::string(start, p_));
  }
  AppendNumber(d, out_);
  return true;
}

bool Reader::ReadLiteral(std::string_view word) {
  for (char expected : word) {
    if (p_ == end_) return Fail("unexpected end of JSON input");
    if (*p_ != expected) return Unexpected("in literal " + std::string(word));
    ++p_;
  }
  out_.append(word);
  return true;
}

bool Reader::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

bool Reader::Unexpected(std::string_view context) {
  return Fail("invalid character " + Describe(*p_) + " " + std::string(context) + " at offset " +
              std::to_string(p_ - begin_));
}

}  // namespace

ReadResult Read(std::string_view text, std::size_t max_depth) {
  return Read(text, ReadOptions{max_depth, OuterMembers::sorted});
}

ReadResult Read(std::string_view text, const ReadOptions& options) {
  thread_local Scratch scratch;  // reused: reading never re-enters
  ReadResult result;
  result.json.reserve(text.size());
  Reader reader(text, options, result.json, scratch, result.outer_members);
  const bool ok = reader.Run();
  scratch.Release();
  if (!ok) {
    result.json = {};
    result.outer_members.clear();
    result.syntax = Error::Make(std::move(reader.error()));
  } else if (!reader.deferred().empty()) {
    result.deferred = Error::Make(std::move(reader.deferred()));
  }
  return result;
}

}  // namespace switchboard::json
