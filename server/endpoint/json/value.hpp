#pragma once
// A JSON value held as its canonical text: what the reader (reader.hpp)
// makes of a received value and what the writer writes for it. Relaying a
// value copies its text; nothing looks inside.

#include <string>
#include <string_view>
#include <utility>

#include "endpoint/json/writer.hpp"

namespace switchboard::json {

class Value {
 public:
  Value() = default;  // null
  // A JSON string holding `text` (invalid UTF-8 becomes U+FFFD).
  Value(std::string_view text) { AppendString(text, json_); }        // NOLINT: a text payload
  Value(const std::string& text) : Value(std::string_view(text)) {}  // NOLINT
  Value(const char* text) : Value(std::string_view(text)) {}         // NOLINT

  // The value whose canonical text is `json`, as the reader or writer made it.
  static Value FromCanonical(std::string json) {
    Value v;
    if (std::string_view(json) != std::string_view("null")) v.json_ = std::move(json);
    return v;
  }

  // The canonical text, "null" for null.
  std::string_view json() const { return json_.empty() ? std::string_view("null") : json_; }
  bool is_null() const { return json_.empty(); }

  friend bool operator==(const Value& a, const Value& b) { return a.json() == b.json(); }

 private:
  std::string json_;  // empty for null, so that a moved-from value is null
};

}  // namespace switchboard::json
