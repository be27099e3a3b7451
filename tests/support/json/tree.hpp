#pragma once
// A decoded JSON value tree: objects keep their members sorted by name
// (bytewise, unique), numbers are doubles, strings are valid UTF-8. The
// server keeps values as canonical text (value.hpp); the tree is the
// reference model its codec is checked against.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace switchboard::json {

struct Member;

struct Tree {
  using Null = std::monostate;
  using Array = std::vector<Tree>;
  using Object = std::vector<Member>;  // sorted by name, no duplicates

  std::variant<Null, bool, double, std::string, Array, Object> data;

  Tree() = default;
  explicit Tree(std::string text);
  explicit Tree(const char* text);

  // Destruction, copying and comparison are iterative, so a deeply nested
  // tree cannot exhaust the stack.
  ~Tree();
  Tree(const Tree& other);
  Tree(Tree&&) = default;
  Tree& operator=(const Tree& other);
  Tree& operator=(Tree&&) = default;

  bool is_null() const { return std::holds_alternative<Null>(data); }
  friend bool operator==(const Tree& a, const Tree& b);
};

struct Member {
  std::string name;
  Tree value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete (some compilers need it for the variant).
inline Tree::Tree(std::string text) : data(std::move(text)) {}
inline Tree::Tree(const char* text) : data(std::string(text)) {}

namespace detail {

inline bool IsNonEmptyContainer(const Tree& v) {
  if (auto* a = std::get_if<Tree::Array>(&v.data)) return !a->empty();
  if (auto* o = std::get_if<Tree::Object>(&v.data)) return !o->empty();
  return false;
}

// Moves the non-empty containers among v's children to `pending` and clears v.
inline void TakeChildren(Tree& v, std::vector<Tree>& pending) {
  if (auto* a = std::get_if<Tree::Array>(&v.data)) {
    for (Tree& child : *a)
      if (IsNonEmptyContainer(child)) pending.push_back(std::move(child));
    a->clear();
  } else if (auto* o = std::get_if<Tree::Object>(&v.data)) {
    for (Member& m : *o)
      if (IsNonEmptyContainer(m.value)) pending.push_back(std::move(m.value));
    o->clear();
  }
}

// True if some child of v is itself a non-empty container.
inline bool HasNestedChildren(const Tree& v) {
  if (auto* a = std::get_if<Tree::Array>(&v.data)) {
    for (const Tree& child : *a)
      if (IsNonEmptyContainer(child)) return true;
  } else if (auto* o = std::get_if<Tree::Object>(&v.data)) {
    for (const Member& m : *o)
      if (IsNonEmptyContainer(m.value)) return true;
  }
  return false;
}

// Copies src into dst (a null Tree), level by level.
inline void CopyTree(const Tree& src, Tree& dst) {
  std::vector<std::pair<const Tree*, Tree*>> pending{{&src, &dst}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (auto* a = std::get_if<Tree::Array>(&from->data)) {
      auto& copy = to->data.emplace<Tree::Array>(a->size());
      for (size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &copy[i]);
    } else if (auto* o = std::get_if<Tree::Object>(&from->data)) {
      auto& copy = to->data.emplace<Tree::Object>(o->size());
      for (size_t i = 0; i < o->size(); ++i) {
        copy[i].name = (*o)[i].name;
        pending.emplace_back(&(*o)[i].value, &copy[i].value);
      }
    } else {
      to->data = from->data;
    }
  }
}

inline bool EqualTrees(const Tree& a, const Tree& b) {
  std::vector<std::pair<const Tree*, const Tree*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->data.index() != y->data.index()) return false;
    if (auto* xa = std::get_if<Tree::Array>(&x->data)) {
      auto& ya = std::get<Tree::Array>(y->data);
      if (xa->size() != ya.size()) return false;
      for (size_t i = 0; i < xa->size(); ++i) pending.emplace_back(&(*xa)[i], &ya[i]);
    } else if (auto* xo = std::get_if<Tree::Object>(&x->data)) {
      auto& yo = std::get<Tree::Object>(y->data);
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
inline Tree::Tree(const Tree& other) {
  if (detail::HasNestedChildren(other)) {
    detail::CopyTree(other, *this);
  } else {
    data = other.data;
  }
}

inline Tree& Tree::operator=(const Tree& other) {
  if (this != &other) *this = Tree(other);
  return *this;
}

inline bool operator==(const Tree& a, const Tree& b) {
  if (detail::HasNestedChildren(a) || detail::HasNestedChildren(b)) return detail::EqualTrees(a, b);
  return a.data == b.data;
}

inline Tree::~Tree() {
  if (!detail::HasNestedChildren(*this)) return;  // at most two levels left: plain recursion
  std::vector<Tree> pending;
  detail::TakeChildren(*this, pending);
  while (!pending.empty()) {
    Tree next = std::move(pending.back());
    pending.pop_back();
    detail::TakeChildren(next, pending);
  }
}

}  // namespace switchboard::json
