#pragma once
// Pieces both JSON readers share: how errors show a character, hex escapes
// and the range check of numbers.

#include <string>

namespace switchboard::json {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The character as an error message shows it.
std::string Describe(char c);

// The value of the four hex digits at p (which has at least four bytes), or -1.
int Hex4(const char* p);

// For a well-formed number [start, end) out of a double's range: true if it
// is too large (rather than too small), judged by its decimal magnitude.
bool NumberOverflows(const char* start, const char* end);

// The deferred error for the too large number [start, end).
std::string TooLargeNumber(const char* start, const char* end);

}  // namespace switchboard::json
