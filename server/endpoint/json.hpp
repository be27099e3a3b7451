#pragma once
// A decoded JSON value tree: objects keep their members sorted by name
// (bytewise, unique), numbers are doubles, strings are valid UTF-8.

#include <string>
#include <variant>
#include <vector>

namespace switchboard::json {

struct Member;

struct Value {
  using Null = std::monostate;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // sorted by name, no duplicates

  std::variant<Null, bool, double, std::string, Array, Object> data;

  Value() = default;
  Value(std::string text) : data(std::move(text)) {}  // NOLINT: a text payload
  Value(const char* text) : data(std::string(text)) {}  // NOLINT

  bool is_null() const { return std::holds_alternative<Null>(data); }
  friend bool operator==(const Value&, const Value&) = default;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

}  // namespace switchboard::json
