/*
 * Builds JSON string literals and numbers by appending them to the caller's buffer. One walk over
 * a string decides which runs stay and what replaces the rest; writing and measuring both use it
 * with different callbacks, so the measured size matches the bytes written. The single-character
 * path repeats those escape choices separately, so a change to the escape set must be made in
 * both. Numbers are first reduced to digits and an exponent, then laid out in plain or exponent
 * notation.
 */
#include "endpoint/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "endpoint/json/scan.hpp"
#include "endpoint/json/utf8.hpp"

namespace switchboard::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of an ASCII character that string literals do not hold as it
// is, written into `buf`.
std::string_view AsciiEscape(unsigned char c, char (&buf)[6]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0';
      buf[4] = kHex[c >> 4], buf[5] = kHex[c & 15];
      return {buf, 6};
  }
}

// Must agree with the characters WalkString stops at.
bool IsEscapedAscii(std::uint32_t c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Walks `text` as AppendString writes it: `copy(begin, end)` for runs kept as
// they are, `replace(text)` for what stands in place of an escaped
// character or an invalid byte.
template <typename Copy, typename Replace>
void WalkString(std::string_view text, Copy copy, Replace replace) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  char buf[6];
  while (p < end) {
    p += PlainRun<'"', '\\', '<', '>', '&'>(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      copy(run, p);
      replace(AsciiEscape(c, buf));
      ++p;
    } else {
      const std::size_t n = Utf8SequenceLength(std::string_view(p, end - p));
      if (n != 0 && !IsLineSeparator(p, n)) {
        // `run` stays put, so a valid sequence is copied together with its neighbours.
        p += n;
        continue;
      }
      copy(run, p);
      replace(n == 0 ? kReplacementCharacter : p[2] == '\xA8' ? "\\u2028" : "\\u2029");
      // Only one byte is skipped after a failure, so E2 82 followed by 'a' gives two replacement
      // characters and keeps the 'a'.
      p += n == 0 ? 1 : n;
    }
    run = p;
  }
  copy(run, p);
}

// Writes digits d (n of them, no point) times 10^(exponent - n + 1) in plain notation.
void AppendPlain(const char* d, int n, int exponent, std::string& out) {
  // Digits "15" with exponent -3 give 0.0015 and with exponent 3 give 1500; "125" with exponent 1
  // gives 12.5.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(d, n);
  } else if (exponent >= n - 1) {
    out.append(d, n);
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else {
    out.append(d, exponent + 1);
    out += '.';
    out.append(d + exponent + 1, n - exponent - 1);
  }
}

}  // namespace

void AppendString(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  WalkString(
      text, [&](const char* begin, const char* end) { out.append(begin, end); },
      [&](std::string_view replacement) { out.append(replacement); });
  out += '"';
}

std::size_t StringLiteralSize(std::string_view text) {
  std::size_t size = 2;
  WalkString(
      text, [&](const char* begin, const char* end) { size += end - begin; },
      [&](std::string_view replacement) { size += replacement.size(); });
  return size;
}

void AppendStringCharacter(std::uint32_t cp, std::string& out) {
  char buf[6];
  if (IsEscapedAscii(cp)) {
    out.append(AsciiEscape(static_cast<unsigned char>(cp), buf));
  } else if (cp == 0x2028 || cp == 0x2029) {
    out += cp == 0x2028 ? "\\u2028" : "\\u2029";
  } else {
    AppendUtf8(cp, out);
  }
}

void AppendNumber(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    // -0 compares equal to 0, so only the sign bit can tell them apart.
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits, as "-d.ddde-XX".
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') out += *p++;
  // Shortest round-trip output of a double has at most 17 digits.
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  const char* exponent_text = p + 1;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, which is stepped over.
  std::from_chars(exponent_text + (*exponent_text == '+'), end, exponent);
  const double magnitude = std::fabs(number);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    AppendPlain(digits, n, exponent, out);
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  // The exponent is rewritten without padding: 1.5e-07 becomes 1.5e-7.
  out += exponent < 0 ? "e-" : "e+";
  char exp_buf[8];
  out.append(exp_buf, std::to_chars(exp_buf, exp_buf + sizeof exp_buf, std::abs(exponent)).ptr);
}

}  // namespace switchboard::json
