#include "endpoint/envelope.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "endpoint/json/canonical.hpp"
#include "endpoint/json/reader.hpp"
#include "endpoint/json/writer.hpp"

namespace switchboard {
namespace {

constexpr std::string_view kPrefix = "{\"mtype\":";
constexpr std::string_view kIdMember = ",\"id\":";
constexpr std::string_view kPayloadMember = ",\"payload\":";

// The kind of the canonical value text `json`, as error texts name it.
const char* KindName(std::string_view json) {
  switch (json[0]) {
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "boolean";
    case '"':
      return "string";
    case '[':
      return "array";
    case '{':
      return "object";
    default:
      return "number";
  }
}

bool IsNumber(std::string_view json) {
  return json[0] == '-' || (json[0] >= '0' && json[0] <= '9');
}

DecodeResult Failure(DecodeFailure failure, std::string error) {
  DecodeResult result;
  result.failure = failure;
  result.error = std::move(error);
  return result;
}

DecodeResult WrongType(std::string_view json, const char* field, const char* wanted) {
  return Failure(DecodeFailure::wrong_type, std::string("cannot read ") + KindName(json) +
                                                " into field \"" + field + "\" of type " + wanted);
}

// Truncates toward zero; values outside the int64 range become INT64_MIN.
std::int64_t ToNetworkId(double d) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(d < kLimit && d >= -kLimit)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

// The members the envelope reads, as canonical texts; empty when absent. Of
// repeated names the later member counts.
struct EnvelopeMembers {
  std::string_view id, mtype, payload;
};

EnvelopeMembers FindMembers(const json::ReadResult& read) {
  EnvelopeMembers found;
  const std::string_view text(read.json);
  for (const json::MemberOffsets& m : read.outer_members) {
    // Canonical names: any escaped spelling of a name reads as this text.
    const std::string_view name = text.substr(m.name, m.value - 1 - m.name);
    const std::string_view value = text.substr(m.value, m.end - m.value);
    if (name == "\"id\"") {
      found.id = value;
    } else if (name == "\"mtype\"") {
      found.mtype = value;
    } else if (name == "\"payload\"") {
      found.payload = value;
    }
  }
  return found;
}

// Cuts the canonical text `json` down to its part `value` (a view into it)
// in place, so that a large payload is not copied.
json::Value TakeValue(std::string& json, std::string_view value) {
  const std::size_t begin = value.data() - json.data();
  json.resize(begin + value.size());
  json.erase(0, begin);
  if (json.capacity() > 2 * json.size() + 4096) json.shrink_to_fit();
  return json::Value::FromCanonical(std::move(json));
}

std::size_t DecimalSize(std::int64_t n) {
  char buf[24];
  return std::to_chars(buf, buf + sizeof buf, n).ptr - buf;
}

}  // namespace

DecodeResult DecodeWSMsg(std::string_view bytes, std::size_t max_depth) {
  // The outer object is only searched, never sent: its members stay as they came.
  json::ReadResult read = json::Read(bytes, {max_depth, json::OuterMembers::as_received});
  if (read.syntax) return Failure(DecodeFailure::not_an_envelope, read.syntax.text());
  const bool object = read.json[0] == '{';
  if (!object && read.json != "null") {
    return Failure(DecodeFailure::not_an_envelope,
                   std::string("cannot read ") + KindName(read.json) + " as an envelope object");
  }
  DecodeResult result;
  if (!object) {
    // A null read from a number too large for a double is still a number.
    if (read.deferred) return Failure(DecodeFailure::not_an_envelope, read.deferred.text());
    return result;  // null: an envelope without members
  }
  const EnvelopeMembers members = FindMembers(read);
  if (!members.id.empty() && !IsNumber(members.id)) return WrongType(members.id, "id", "int64");
  if (!members.mtype.empty() && members.mtype[0] != '"')
    return WrongType(members.mtype, "mtype", "string");
  if (read.deferred) return Failure(DecodeFailure::not_an_envelope, read.deferred.text());
  if (!members.id.empty()) {
    double id = 0;
    std::from_chars(members.id.data(), members.id.data() + members.id.size(), id);
    result.msg.id = ToNetworkId(id);
  }
  if (!members.mtype.empty()) result.msg.type = json::DecodeString(members.mtype);
  if (!members.payload.empty()) result.msg.payload = TakeValue(read.json, members.payload);
  return result;
}

void AppendWSMsg(const Envelope& msg, std::string& out) {
  AppendWSMsgHead(msg, out);
  out += msg.payload.json();
  out += '}';
}

void AppendWSMsgHead(const Envelope& msg, std::string& out) {
  out += kPrefix;
  json::AppendString(msg.type, out);
  if (msg.id != 0) {
    char buf[24];
    out += kIdMember;
    out.append(buf, std::to_chars(buf, buf + sizeof buf, msg.id).ptr);
  }
  out += kPayloadMember;
}

std::size_t EncodedSize(const Envelope& msg) {
  return kPrefix.size() + json::StringLiteralSize(msg.type) +
         (msg.id != 0 ? kIdMember.size() + DecimalSize(msg.id) : 0) + kPayloadMember.size() +
         msg.payload.json().size() + 1;
}

std::string EncodeWSMsg(const Envelope& msg) {
  std::string out;
  out.reserve(EncodedSize(msg));
  AppendWSMsg(msg, out);
  return out;
}

}  // namespace switchboard
