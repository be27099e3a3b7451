#include "support/json/tree_writer.hpp"

#include <vector>

#include "endpoint/json/writer.hpp"

namespace switchboard::json {
namespace {

// Iteration state of one array or object being written.
struct Frame {
  const Tree::Array* array;
  const Tree::Object* object;
  size_t next;
  size_t size() const { return array ? array->size() : object->size(); }
};

// Writes a scalar or an empty container and returns false; for a non-empty
// container writes the opening bracket, pushes a frame and returns true.
bool WriteOrOpen(const Tree& v, std::string& out, std::vector<Frame>& stack) {
  switch (v.data.index()) {
    case 0:
      out += "null";
      return false;
    case 1:
      out += std::get<bool>(v.data) ? "true" : "false";
      return false;
    case 2:
      AppendNumber(std::get<double>(v.data), out);
      return false;
    case 3:
      AppendString(std::get<std::string>(v.data), out);
      return false;
    case 4: {
      const auto& array = std::get<Tree::Array>(v.data);
      if (array.empty()) return out += "[]", false;
      out += '[';
      stack.push_back(Frame{&array, nullptr, 0});
      return true;
    }
    default: {
      const auto& object = std::get<Tree::Object>(v.data);
      if (object.empty()) return out += "{}", false;
      out += '{';
      stack.push_back(Frame{nullptr, &object, 0});
      return true;
    }
  }
}

// The element at the frame's position; for an object its name is written first.
const Tree& NextElement(const Frame& frame, std::string& out) {
  if (frame.array) return (*frame.array)[frame.next];
  const Member& member = (*frame.object)[frame.next];
  AppendString(member.name, out);
  out += ':';
  return member.value;
}

}  // namespace

void AppendTree(const Tree& tree, std::string& out) {
  thread_local std::vector<Frame> stack;  // reused: writing never re-enters
  stack.clear();
  const Tree* v = &tree;
  for (;;) {
    if (WriteOrOpen(*v, out, stack)) {
      v = &NextElement(stack.back(), out);
      continue;
    }
    for (;;) {  // v is written; move to the next element, closing finished containers
      if (stack.empty()) {
        if (stack.capacity() > 1024) stack = {};  // do not keep a deep tree's stack
        return;
      }
      Frame& frame = stack.back();
      if (++frame.next < frame.size()) {
        out += ',';
        v = &NextElement(frame, out);
        break;
      }
      out += frame.array ? ']' : '}';
      stack.pop_back();
    }
  }
}

Value ToValue(const Tree& tree) {
  std::string json;
  AppendTree(tree, json);
  return Value::FromCanonical(std::move(json));
}

}  // namespace switchboard::json
