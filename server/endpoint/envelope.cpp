#include "endpoint/envelope.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "endpoint/json/reader.hpp"
#include "endpoint/json/writer.hpp"

namespace switchboard {
namespace {

const char* KindName(const json::Value& v) {
  static constexpr const char* kNames[] = {"null",   "boolean", "number",
                                           "string", "array",   "object"};
  return kNames[v.data.index()];
}

json::Value* FindMember(json::Value::Object& object, std::string_view name) {
  auto it = std::lower_bound(object.begin(), object.end(), name,
                             [](const json::Member& m, std::string_view n) { return m.name < n; });
  return it != object.end() && it->name == name ? &it->value : nullptr;
}

DecodeResult Failure(DecodeFailure failure, std::string error) {
  DecodeResult result;
  result.failure = failure;
  result.error = std::move(error);
  return result;
}

DecodeResult WrongType(const json::Value& v, const char* field, const char* wanted) {
  return Failure(DecodeFailure::wrong_type, std::string("cannot read ") + KindName(v) +
                                                " into field \"" + field + "\" of type " + wanted);
}

// Truncates toward zero; values outside the int64 range become INT64_MIN.
std::int64_t ToNetworkId(double d) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(d < kLimit && d >= -kLimit)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

}  // namespace

DecodeResult DecodeWSMsg(std::string_view bytes) {
  json::ReadResult read = json::Read(bytes);
  if (read.syntax) return Failure(DecodeFailure::not_an_envelope, read.syntax.text());
  auto* object = std::get_if<json::Value::Object>(&read.value.data);
  if (!object && !read.value.is_null()) {
    return Failure(DecodeFailure::not_an_envelope,
                   std::string("cannot read ") + KindName(read.value) + " as an envelope object");
  }
  DecodeResult result;
  if (!object) {
    // A null read from a number too large for a double is still a number.
    if (read.deferred) return Failure(DecodeFailure::not_an_envelope, read.deferred.text());
    return result;  // null: an envelope without members
  }
  json::Value* id = FindMember(*object, "id");
  json::Value* mtype = FindMember(*object, "mtype");
  json::Value* payload = FindMember(*object, "payload");
  if (id && !std::holds_alternative<double>(id->data)) return WrongType(*id, "id", "int64");
  if (mtype && !std::holds_alternative<std::string>(mtype->data))
    return WrongType(*mtype, "mtype", "string");
  if (read.deferred) return Failure(DecodeFailure::not_an_envelope, read.deferred.text());
  if (id) result.msg.ID = ToNetworkId(std::get<double>(id->data));
  if (mtype) result.msg.Mtype = std::move(std::get<std::string>(mtype->data));
  if (payload) result.msg.Payload = std::move(*payload);
  return result;
}

void AppendWSMsg(const WSMsg& msg, std::string& out) {
  out += "{\"mtype\":";
  json::AppendString(msg.Mtype, out);
  if (msg.ID != 0) {
    char buf[24];
    out += ",\"id\":";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, msg.ID).ptr);
  }
  out += ",\"payload\":";
  json::AppendValue(msg.Payload, out);
  out += '}';
}

std::size_t EncodedSize(const WSMsg& msg) { return EncodeWSMsg(msg).size(); }

std::string EncodeWSMsg(const WSMsg& msg) {
  std::string out;
  AppendWSMsg(msg, out);
  return out;
}

}  // namespace switchboard
