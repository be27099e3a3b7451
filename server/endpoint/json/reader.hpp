#pragma once
// Strict JSON reader (RFC 8259) that validates a text and rewrites it in
// canonical form in the same pass: the text the writer (writer.hpp) would
// write for the value the input stands for. No tree is built: the output is
// at most a few times the input (escapes grow: "<" becomes "\u003c").

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/limits.hpp"

namespace switchboard::json {

// A member of the outermost object, as offsets into the canonical text: its
// name's opening quote, the start of its value and the end of its value.
struct MemberOffsets {
  std::size_t name, value, end;
};

struct ReadResult {
  // The canonical text: no white space, object members in ascending bytewise
  // order of their names with the last of repeated names kept, numbers in
  // their shortest round-trip form, strings escaped as the writer escapes
  // them. Empty when `syntax` is set.
  std::string json;
  // Set if the text is not exactly one JSON value (optionally surrounded by
  // white space) or nests deeper than `max_depth`.
  Error syntax;
  // The first error met while converting a well-formed text: a number too
  // large for a double (written as null). The rest of the text is still read.
  Error deferred;
  // With OuterMembers::as_received, the members of the outermost object (if
  // it is one) in the order written, so that a reader needs no second scan.
  std::vector<MemberOffsets> outer_members;
};

// How the members of the outermost object are written.
enum class OuterMembers {
  sorted,       // canonical, as everywhere else
  as_received,  // in arrival order, repeated names kept: for a reader that
                // looks up a few members (the later of repeated ones wins)
};

struct ReadOptions {
  std::size_t max_depth = Limits{}.max_json_depth;
  OuterMembers outer_members = OuterMembers::sorted;
};

// Reads `text` with bounded stack use. Invalid UTF-8 in strings and unpaired
// surrogate escapes become U+FFFD; numbers too small for a double read as zero.
ReadResult Read(std::string_view text, std::size_t max_depth = Limits{}.max_json_depth);
ReadResult Read(std::string_view text, const ReadOptions& options);

}  // namespace switchboard::json
