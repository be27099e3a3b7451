#pragma once
// Strict JSON reader (RFC 8259) producing a Tree: the reference model of
// the canonicalising reader (reader.hpp), for tests and fuzzing.

#include <string_view>

#include "common/error.hpp"
#include "common/limits.hpp"
#include "support/json/tree.hpp"

namespace switchboard::json {

struct TreeReadResult {
  Tree value;
  // Set if the text is not exactly one JSON value (optionally surrounded by
  // white space) or nests deeper than `max_depth`; value is then null.
  Error syntax;
  // The first error met while converting a well-formed text: a number too
  // large for a double (read as null). The rest of the tree is still read.
  Error deferred;
};

// Reads `text` in linear time and with bounded stack use. Invalid UTF-8 in
// strings and unpaired surrogate escapes become U+FFFD; numbers too small
// for a double read as zero; a repeated member name keeps its last value.
TreeReadResult ReadTree(std::string_view text, std::size_t max_depth = Limits{}.max_json_depth);

}  // namespace switchboard::json
