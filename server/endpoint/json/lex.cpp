/*
 * Helpers that word error messages, parse hex escapes and tell overflow from underflow by counting
 * digits, without converting the number.
 */
#include "endpoint/json/lex.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/hex.hpp"

namespace switchboard::json {

std::string Describe(char c) {
  // Unsigned, so that bytes from 0x80 up give valid indexes into kHex.
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u > 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
}

int Hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigitValue(p[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// Places the first nonzero digit relative to the decimal point and adds the exponent: 123.4 gives
// 3, 0.001 gives -2, 1e-400 gives 1 - 400 = -399. The sign alone decides, which suffices only
// because the caller already knows the number is out of range.
bool NumberOverflows(const char* start, const char* end) {
  const char* q = start;
  if (*q == '-') ++q;
  std::int64_t magnitude = 0;
  bool seen_nonzero = false;
  for (; q < end && IsDigit(*q); ++q) {
    if (*q != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (q < end && *q == '.') {
    for (++q; q < end && IsDigit(*q); ++q) {
      if (seen_nonzero) break;
      if (*q != '0')
        seen_nonzero = true;
      else
        --magnitude;
    }
    while (q < end && IsDigit(*q)) ++q;
  }
  std::int64_t exponent = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    // The cap, applied at each digit, keeps a very long exponent from overflowing the integer.
    for (; q < end; ++q)
      exponent = std::min<std::int64_t>(exponent * 10 + (*q - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

std::string TooLargeNumber(const char* start, const char* end) {
  const std::string_view number(start, std::min<std::size_t>(end - start, 40));
  return "number " + std::string(number) + (end - start > 40 ? "..." : "") +
         " is too large for a double";
}

}  // namespace switchboard::json
