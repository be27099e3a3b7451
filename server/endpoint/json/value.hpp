#pragma once
// A decoded JSON value tree: objects keep their members sorted by name
// (bytewise, unique), numbers are doubles, strings are valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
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
  Value(std::string text);  // NOLINT: a text payload
  Value(const char* text);  // NOLINT

  // Destruction, copying and comparison are iterative, so a deeply nested
  // tree cannot exhaust the stack.
  ~Value();
  Value(const Value& other);
  Value(Value&&) = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) = default;

  bool is_null() const { return std::holds_alternative<Null>(data); }
  friend bool operator==(const Value& a, const Value& b);
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Length of the valid, shortest-form UTF-8 sequence of a scalar value that
// starts at s[0], or 0 if s[0] does not begin one. s[0] must be >= 0x80.
inline std::size_t Utf8SequenceLength(std::string_view s) {
  auto byte = [&](std::size_t i) -> unsigned {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned c = byte(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Defined here, where Member is complete (some compilers need it for the variant).
inline Value::Value(std::string text) : data(std::move(text)) {}
inline Value::Value(const char* text) : data(std::string(text)) {}

namespace detail {

inline bool IsNonEmptyContainer(const Value& v) {
  if (auto* a = std::get_if<Value::Array>(&v.data)) return !a->empty();
  if (auto* o = std::get_if<Value::Object>(&v.data)) return !o->empty();
  return false;
}

// Moves the non-empty containers among v's children to `pending` and clears v.
inline void TakeChildren(Value& v, std::vector<Value>& pending) {
  if (auto* a = std::get_if<Value::Array>(&v.data)) {
    for (Value& child : *a)
      if (IsNonEmptyContainer(child)) pending.push_back(std::move(child));
    a->clear();
  } else if (auto* o = std::get_if<Value::Object>(&v.data)) {
    for (Member& m : *o)
      if (IsNonEmptyContainer(m.value)) pending.push_back(std::move(m.value));
    o->clear();
  }
}

// True if some child of v is itself a non-empty container.
inline bool HasNestedChildren(const Value& v) {
  if (auto* a = std::get_if<Value::Array>(&v.data)) {
    for (const Value& child : *a)
      if (IsNonEmptyContainer(child)) return true;
  } else if (auto* o = std::get_if<Value::Object>(&v.data)) {
    for (const Member& m : *o)
      if (IsNonEmptyContainer(m.value)) return true;
  }
  return false;
}

// Copies src into dst (a null Value), level by level.
inline void CopyTree(const Value& src, Value& dst) {
  std::vector<std::pair<const Value*, Value*>> pending{{&src, &dst}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (auto* a = std::get_if<Value::Array>(&from->data)) {
      auto& copy = to->data.emplace<Value::Array>(a->size());
      for (size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &copy[i]);
    } else if (auto* o = std::get_if<Value::Object>(&from->data)) {
      auto& copy = to->data.emplace<Value::Object>(o->size());
      for (size_t i = 0; i < o->size(); ++i) {
        copy[i].name = (*o)[i].name;
        pending.emplace_back(&(*o)[i].value, &copy[i].value);
      }
    } else {
      to->data = from->data;
    }
  }
}

inline bool EqualTrees(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->data.index() != y->data.index()) return false;
    if (auto* xa = std::get_if<Value::Array>(&x->data)) {
      auto& ya = std::get<Value::Array>(y->data);
      if (xa->size() != ya.size()) return false;
      for (size_t i = 0; i < xa->size(); ++i) pending.emplace_back(&(*xa)[i], &ya[i]);
    } else if (auto* xo = std::get_if<Value::Object>(&x->data)) {
      auto& yo = std::get<Value::Object>(y->data);
      if (xo->size() != yo.size()) return false;
      for (size_t i = 0; i < xo->size(); ++i) {
        if ((*xo)[i].name != yo[i].name) return false;
        pending.emplace_back(&(*xo)[i].value, &yo[i].value);
      }
    } else if (x->data != y->data) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

// Shallow trees (the common case) use the plain member-wise operations.
inline Value::Value(const Value& other) {
  if (detail::HasNestedChildren(other)) {
    detail::CopyTree(other, *this);
  } else {
    data = other.data;
  }
}

inline Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

inline bool operator==(const Value& a, const Value& b) {
  if (detail::HasNestedChildren(a) || detail::HasNestedChildren(b)) return detail::EqualTrees(a, b);
  return a.data == b.data;
}

inline Value::~Value() {
  if (!detail::HasNestedChildren(*this)) return;  // at most two levels left: plain recursion
  std::vector<Value> pending;
  detail::TakeChildren(*this, pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    detail::TakeChildren(next, pending);
  }
}

}  // namespace switchboard::json
