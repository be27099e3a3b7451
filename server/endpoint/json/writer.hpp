#pragma once
// The pieces of compact JSON text: string literals escaped by one fixed set
// of rules and numbers in their shortest round-trip form. Every JSON text
// the server sends is made of these (value.hpp holds payloads so written).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace switchboard::json {

// Appends `text` as a JSON string literal. Quote, backslash, control
// characters, '<', '>', '&', U+2028 and U+2029 are escaped; an invalid UTF-8
// byte is written as U+FFFD.
void AppendString(std::string_view text, std::string& out);

// The number of bytes AppendString writes for `text`.
std::size_t StringLiteralSize(std::string_view text);

// Appends the scalar value `cp` (not a surrogate) as it stands inside a
// string literal written by AppendString.
void AppendStringCharacter(std::uint32_t cp, std::string& out);

// True if the valid UTF-8 sequence [seq, seq + n) is U+2028 or U+2029, which
// string literals hold escaped.
inline bool IsLineSeparator(const char* seq, std::size_t n) {
  return n == 3 && seq[0] == '\xE2' && seq[1] == '\x80' && (seq[2] == '\xA8' || seq[2] == '\xA9');
}

// Appends the shortest decimal form that reads back as `number`: plain
// notation for 0 and magnitudes in [1e-6, 1e21), exponent notation otherwise.
// A non-finite number, which JSON cannot hold, is written as null.
void AppendNumber(double number, std::string& out);

}  // namespace switchboard::json
