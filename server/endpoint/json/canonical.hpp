#pragma once
// Reading back canonical JSON text, as the reader (reader.hpp) and the
// writer (writer.hpp) produce it: compact, valid, and escaped by one fixed
// set of rules, so that a plain scan finds where each token ends.

#include <cstddef>
#include <string>
#include <string_view>

namespace switchboard::json {

// Offset just past the string literal whose opening quote is at text[pos].
std::size_t StringEnd(std::string_view text, std::size_t pos);

// Offset just past the value that starts at text[pos].
std::size_t ValueEnd(std::string_view text, std::size_t pos);

// The text a string literal (quotes included) stands for, escapes resolved.
std::string DecodeString(std::string_view literal);

// Bytewise order of the texts two string literals stand for (a prefix first).
bool NameLess(std::string_view a, std::string_view b);

}  // namespace switchboard::json
