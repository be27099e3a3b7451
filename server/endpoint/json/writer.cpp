#include "endpoint/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "endpoint/json/scan.hpp"

namespace switchboard::json {
namespace {

// Bytes a string literal holds as they are (ASCII only; UTF-8 is checked apart).
constexpr std::array<bool, 256> kSafeByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c)
    table[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(unsigned char c, std::string& out) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, sizeof escape);
    }
  }
}

// Writes digits d (n of them, no point) times 10^(exponent - n + 1) in plain notation.
void AppendPlain(const char* d, int n, int exponent, std::string& out) {
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(d, n);
  } else if (exponent >= n - 1) {
    out.append(d, n);
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else {
    out.append(d, exponent + 1);
    out += '.';
    out.append(d + exponent + 1, n - exponent - 1);
  }
}

// Iteration state of one array or object being written.
struct Frame {
  const Value::Array* array;
  const Value::Object* object;
  size_t next;
  size_t size() const { return array ? array->size() : object->size(); }
};

// Writes a scalar or an empty container and returns false; for a non-empty
// container writes the opening bracket, pushes a frame and returns true.
bool WriteOrOpen(const Value& v, std::string& out, std::vector<Frame>& stack) {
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
      const auto& array = std::get<Value::Array>(v.data);
      if (array.empty()) return out += "[]", false;
      out += '[';
      stack.push_back(Frame{&array, nullptr, 0});
      return true;
    }
    default: {
      const auto& object = std::get<Value::Object>(v.data);
      if (object.empty()) return out += "{}", false;
      out += '{';
      stack.push_back(Frame{nullptr, &object, 0});
      return true;
    }
  }
}

// The element at the frame's position; for an object its name is written first.
const Value& NextElement(const Frame& frame, std::string& out) {
  if (frame.array) return (*frame.array)[frame.next];
  const Member& member = (*frame.object)[frame.next];
  AppendString(member.name, out);
  out += ':';
  return member.value;
}

}  // namespace

void AppendString(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p < end) {
    p += PlainRun<'"', '\\', '<', '>', '&'>(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (kSafeByte[c]) {
      ++p;
      continue;
    }
    size_t n = 0;
    if (c >= 0x80) {
      n = Utf8SequenceLength(std::string_view(p, end - p));
      const bool line_separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                                  (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
      if (n != 0 && !line_separator) {
        p += n;
        continue;
      }
    }
    out.append(run, p);
    if (n == 3) {
      out += p[2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else if (c >= 0x80) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      AppendEscape(c, out);
      n = 1;
    }
    p += n;
    run = p;
  }
  out.append(run, p);
  out += '"';
}

void AppendNumber(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits, as "-d.ddde-XX".
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') out += *p++;
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  const char* exponent_text = p + 1;
  int exponent = 0;
  std::from_chars(exponent_text + (*exponent_text == '+'), end, exponent);
  const double magnitude = std::fabs(number);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    AppendPlain(digits, n, exponent, out);
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  char exp_buf[8];
  out.append(exp_buf, std::to_chars(exp_buf, exp_buf + sizeof exp_buf, std::abs(exponent)).ptr);
}

void AppendValue(const Value& value, std::string& out) {
  thread_local std::vector<Frame> stack;  // reused: writing never re-enters
  stack.clear();
  const Value* v = &value;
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

}  // namespace switchboard::json
