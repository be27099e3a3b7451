// Decodes arbitrary bytes as an envelope and checks it two ways:
// - against the tree model: reading the bytes into a tree and writing the
//   tree gives the same canonical text and the same errors as the reader, and
//   the envelope decoded from the tree is the same message;
// - for every message that decodes, re-encoding and decoding again gives the
//   same message, and the encoded form (of the size EncodedSize tells) is a
//   fixed point of decode+encode.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "endpoint/envelope.hpp"
#include "endpoint/json/reader.hpp"
#include "support/json/tree_reader.hpp"
#include "support/json/tree_writer.hpp"

namespace {

using switchboard::DecodeFailure;
using switchboard::DecodeResult;
namespace json = switchboard::json;

// Aborts instead of using assert, so the check also holds in builds with NDEBUG. libFuzzer takes
// the abort as a crash and keeps the input.
void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Write(const json::Tree& tree) {
  std::string out;
  json::AppendTree(tree, out);
  return out;
}

// Compares errors before values. After a syntax error only the error texts are compared. A
// deferred error does not end the comparison: both sides must still give the same text.
void CheckReaderAgainstTree(std::string_view bytes) {
  const json::ReadResult direct = json::Read(bytes);
  const json::TreeReadResult tree = json::ReadTree(bytes);
  // Both sides must agree on whether there is an error before the texts are compared, so the
  // branch on direct.syntax below speaks for the tree as well.
  Check(static_cast<bool>(direct.syntax) == static_cast<bool>(tree.syntax));
  if (direct.syntax) {
    Check(direct.syntax.text() == tree.syntax.text());
    return;
  }
  Check(direct.json == Write(tree.value));
  Check(static_cast<bool>(direct.deferred) == static_cast<bool>(tree.deferred));
  if (direct.deferred) Check(direct.deferred.text() == tree.deferred.text());
}

// The envelope as decoded from a tree: failure, error text, type, id and the
// payload's text.
struct TreeEnvelope {
  // The defaults are what a top-level null, an empty object or a failed decode must give: empty
  // type, id 0, payload "null".
  DecodeFailure failure = DecodeFailure::none;
  std::string error, mtype, payload = "null";
  std::int64_t id = 0;
};

// Uses the variant's index to pick the name, so kNames must list the kinds in the order of the
// alternatives of Tree::data.
const char* KindName(const json::Tree& v) {
  static constexpr const char* kNames[] = {"null",   "boolean", "number",
                                           "string", "array",   "object"};
  return kNames[v.data.index()];
}

// Binary search: members must be sorted by name, or one that is present could be missed. The
// pointer leads into the object and lives no longer than the tree.
const json::Tree* FindMember(const json::Tree::Object& object, std::string_view name) {
  auto it = std::lower_bound(object.begin(), object.end(), name,
                             [](const json::Member& m, std::string_view n) { return m.name < n; });
  return it != object.end() && it->name == name ? &it->value : nullptr;
}

// The order of the checks decides which error is expected when the input has several: syntax,
// top-level kind, id, mtype, then the deferred error.
TreeEnvelope DecodeFromTree(std::string_view bytes) {
  TreeEnvelope e;
  // Returns a copy of e. The fields are filled in only after the last check, so a failure carries
  // the defaults for type, id and payload.
  auto fail = [&](DecodeFailure failure, std::string error) {
    e.failure = failure;
    e.error = std::move(error);
    return e;
  };
  const json::TreeReadResult read = json::ReadTree(bytes);
  if (read.syntax) return fail(DecodeFailure::not_an_envelope, read.syntax.text());
  const auto* object = std::get_if<json::Tree::Object>(&read.value.data);
  if (!object && !read.value.is_null()) {
    return fail(DecodeFailure::not_an_envelope,
                std::string("cannot read ") + KindName(read.value) + " as an envelope object");
  }
  // Only a top-level null gets here, and it counts as an empty envelope unless a deferred error is
  // set.
  if (!object) {
    if (read.deferred) return fail(DecodeFailure::not_an_envelope, read.deferred.text());
    return e;
  }
  const json::Tree* id = FindMember(*object, "id");
  const json::Tree* mtype = FindMember(*object, "mtype");
  const json::Tree* payload = FindMember(*object, "payload");
  // A missing id is fine, but a null one is not a number and fails: {"id":null} gives "cannot read
  // null into field "id" of type int64".
  if (id && !std::holds_alternative<double>(id->data)) {
    return fail(DecodeFailure::wrong_type,
                std::string("cannot read ") + KindName(*id) + " into field \"id\" of type int64");
  }
  if (mtype && !std::holds_alternative<std::string>(mtype->data)) {
    return fail(DecodeFailure::wrong_type, std::string("cannot read ") + KindName(*mtype) +
                                               " into field \"mtype\" of type string");
  }
  // Comes after the type checks, so input with both a string id and a deferred error is expected
  // to fail with wrong_type.
  if (read.deferred) return fail(DecodeFailure::not_an_envelope, read.deferred.text());
  if (id) {
    const double d = std::get<double>(id->data);
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // Casting a double outside the int64 range is undefined, so the range is tested first. The
    // upper bound is exclusive because 2^63 itself does not fit, while -2^63 does. Thus 3.9 gives
    // 3, -3.9 gives -3, and 1e19 gives the int64 minimum.
    e.id = d < kLimit && d >= -kLimit ? static_cast<std::int64_t>(std::trunc(d))
                                      : std::numeric_limits<std::int64_t>::min();
  }
  if (mtype) e.mtype = std::get<std::string>(mtype->data);
  if (payload) e.payload = Write(*payload);
  return e;
}

// The message is compared on failure too, so a failed decode must leave its type, id and payload
// at the defaults.
void CheckEnvelopeAgainstTree(std::string_view bytes, const DecodeResult& decoded) {
  const TreeEnvelope expected = DecodeFromTree(bytes);
  Check(decoded.failure == expected.failure);
  Check(decoded.error == expected.error);
  Check(decoded.msg.type == expected.mtype);
  Check(decoded.msg.id == expected.id);
  Check(decoded.msg.payload.json() == expected.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckReaderAgainstTree(bytes);
  const DecodeResult first = switchboard::DecodeWSMsg(bytes);
  // An error text must be there exactly when the decode failed.
  Check((first.failure == DecodeFailure::none) == first.error.empty());
  CheckEnvelopeAgainstTree(bytes, first);
  if (first.failure != DecodeFailure::none) return 0;

  const std::string encoded = switchboard::EncodeWSMsg(first.msg);
  Check(switchboard::EncodedSize(first.msg) == encoded.size());
  const DecodeResult second = switchboard::DecodeWSMsg(encoded);
  Check(second.failure == DecodeFailure::none);
  Check(second.msg.type == first.msg.type);
  Check(second.msg.id == first.msg.id);
  Check(second.msg.payload == first.msg.payload);
  // Equal messages alone would not show that the text is stable, so the second encoding must match
  // the first byte for byte.
  Check(switchboard::EncodeWSMsg(second.msg) == encoded);
  return 0;
}
