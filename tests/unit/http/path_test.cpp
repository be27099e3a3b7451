/*
 * Checks CleanPath against a table of inputs and the exact rooted path expected for them, run as
 * one parameterised test per pair.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace switchboard {
namespace {

class CleanPathTest : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(CleanPathTest, Cleans) {
  const auto& [input, expected] = GetParam();
  EXPECT_EQ(CleanPath(input), expected) << "input: \"" << input << "\"";
}

// A closing slash survives cleaning, but a closing dot segment leaves none: "/play/./" gives
// "/play/" and "/play/." gives "/play". Going up from the root stays at the root, and dots inside
// a name, as in "/..a/.b/c.", are ordinary characters.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    testing::Values(std::pair{"", "/"}, std::pair{"/", "/"}, std::pair{"//", "/"},
                    std::pair{"/play", "/play"}, std::pair{"play", "/play"},
                    std::pair{"play/", "/play/"}, std::pair{"//play", "/play"},
                    std::pair{"/play/", "/play/"}, std::pair{"/play//", "/play/"},
                    std::pair{"/./play", "/play"}, std::pair{"/play/.", "/play"},
                    std::pair{"/play/./", "/play/"}, std::pair{"/a/../play", "/play"},
                    std::pair{"/a/b/../../play", "/play"}, std::pair{"/..", "/"},
                    std::pair{"/../", "/"}, std::pair{"/../play", "/play"}, std::pair{"/a/..", "/"},
                    std::pair{"/a/b/..", "/a"}, std::pair{"/a/b/../", "/a/"},
                    std::pair{"/..a/.b/c.", "/..a/.b/c."}, std::pair{"/a//b///c", "/a/b/c"}));

}  // namespace
}  // namespace switchboard
