#pragma once
// Writes a Tree as compact JSON text: the reference model of what the reader
// (reader.hpp) writes for a text, for tests and fuzzing.

#include <string>

#include "endpoint/json/value.hpp"
#include "support/json/tree.hpp"

namespace switchboard::json {

// Appends `tree` to `out`, iteratively (any depth): no white space, members
// in the tree's (sorted) order, numbers and strings as writer.hpp writes them.
void AppendTree(const Tree& tree, std::string& out);

// The value `tree` stands for.
Value ToValue(const Tree& tree);

}  // namespace switchboard::json
