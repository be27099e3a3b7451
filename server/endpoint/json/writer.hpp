#pragma once
// Compact JSON writer: no white space, object members in the tree's (sorted)
// order, numbers in their shortest round-trip form.

#include <string>
#include <string_view>

#include "endpoint/json/value.hpp"

namespace switchboard::json {

// Appends `value` to `out`, iteratively (any depth). A non-finite number,
// which JSON cannot hold, is written as null.
void AppendValue(const Value& value, std::string& out);

// Appends `text` as a JSON string literal. Quote, backslash, control
// characters, '<', '>', '&', U+2028 and U+2029 are escaped; an invalid UTF-8
// byte is written as U+FFFD.
void AppendString(std::string_view text, std::string& out);

// Appends the shortest decimal form that reads back as `number`: plain
// notation for 0 and magnitudes in [1e-6, 1e21), exponent notation otherwise.
void AppendNumber(double number, std::string& out);

}  // namespace switchboard::json
