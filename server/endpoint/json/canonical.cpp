/*
 * Finds token boundaries in canonical JSON and turns string literals back into text. ValueEnd
 * leans on StringEnd so that brackets inside strings don't count, and NameLess falls back on
 * DecodeString when a name holds escapes. Input must be complete, valid and free of whitespace,
 * since malformed text is not detected.
 */
#include "endpoint/json/canonical.hpp"

#include <cstdint>

#include "common/hex.hpp"
#include "endpoint/json/scan.hpp"
#include "endpoint/json/utf8.hpp"

namespace switchboard::json {
namespace {

// The character a canonical escape "\c" (other than "\u") stands for.
char EscapedCharacter(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    default:  // '"', '\\', '/'
      return c;
  }
}

}  // namespace

std::size_t StringEnd(std::string_view text, std::size_t pos) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + pos + 1;
  for (;;) {
    // In "a\"b" the run stops at the backslash, and the two-byte step passes the escaped quote.
    p += RunWithout<'"', '\\'>(p, end);
    if (*p == '"') return p + 1 - begin;
    p += 2;  // the backslash and the escaped character; hex digits need no care
  }
}

std::size_t ValueEnd(std::string_view text, std::size_t pos) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char first = text[pos];
  if (first == '"') return StringEnd(text, pos);
  const char* p = begin + pos;
  // A top-level number or literal has no delimiter after it and ends with the text.
  if (first != '[' && first != '{') return pos + RunWithout<',', ']', '}'>(p, end);
  std::size_t depth = 0;
  for (;;) {
    p += RunWithout<'"', '[', ']', '{', '}'>(p, end);
    if (*p == '"') {
      p = begin + StringEnd(text, p - begin);
      continue;
    }
    // One counter serves both bracket kinds because valid text nests them properly: [{}] counts 1,
    // 2, 1, 0.
    if (*p == '[' || *p == '{') {
      ++depth;
    } else if (--depth == 0) {
      return p + 1 - begin;
    }
    ++p;
  }
}

std::string DecodeString(std::string_view literal) {
  const std::string_view body = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t run = RunWithout<'\\'>(body.data() + i, body.data() + body.size());
    out.append(body, i, run);
    i += run;
    if (i == body.size()) break;
    if (body[i + 1] != 'u') {
      out += EscapedCharacter(body[i + 1]);
      i += 2;
      continue;
    }
    // No surrogate pairing is needed: the reader already wrote pairs as UTF-8.
    std::uint32_t cp = 0;
    for (std::size_t k = 2; k < 6; ++k) cp = cp * 16 + HexDigitValue(body[i + k]);
    AppendUtf8(cp, out);
    i += 6;
  }
  return out;
}

bool NameLess(std::string_view a, std::string_view b) {
  const std::string_view a_body = a.substr(1, a.size() - 2);
  const std::string_view b_body = b.substr(1, b.size() - 2);
  // Escapes would spoil a raw comparison: \n begins with 0x5C, above 'A', but stands for 0x0A,
  // below it.
  if (a_body.find('\\') == std::string_view::npos && b_body.find('\\') == std::string_view::npos)
    return a_body < b_body;
  return DecodeString(a) < DecodeString(b);
}

}  // namespace switchboard::json
