/*
 * Checks JsonDepthWithin, which counts how deeply arrays and objects nest in a JSON text and
 * compares that with a limit, ignoring brackets inside strings.
 */
#include "quonkit/json_depth.h"

#include <string>

#include <gtest/gtest.h>

namespace quonkit {
namespace {

std::string Repeat(char c, int n) {
  return std::string(static_cast<std::size_t>(n), c);
}

TEST(JsonDepthWithin, CountsNestedArraysAndObjectsButNothingInStrings) {
  struct Case {
    int line;
    std::string text;
    int maxDepth;
    bool within;
  };
  // A scalar has depth 0 and a bare [] depth 1. {"a":[1,{"b":[]}],"c":{}} nests object, array,
  // object, array, so it passes at 4 and fails at 3. The million opening braces are not closed: a
  // text over the limit is refused whether or not it is complete.
  const Case cases[] = {
      {__LINE__, "5", 0, true},
      {__LINE__, R"("[{")", 0, true},
      {__LINE__, "[]", 0, false},
      {__LINE__, "[]", 1, true},
      {__LINE__, R"({"a":[1,{"b":[]}],"c":{}})", 3, false},
      {__LINE__, R"({"a":[1,{"b":[]}],"c":{}})", 4, true},
      // Siblings do not add up.
      {__LINE__, "[[],[],[[]]]", 3, true},
      // An escaped quote does not end the string; an escaped backslash does not escape it.
      {__LINE__, R"(["\"[[[", "\\", []])", 2, true},
      {__LINE__, R"(["\\"[[[]]]])", 2, false},
      {__LINE__, Repeat('[', 64) + Repeat(']', 64), kMaxJsonDepth, true},
      {__LINE__, Repeat('[', 65) + Repeat(']', 65), kMaxJsonDepth, false},
      {__LINE__, Repeat('{', 1000000), kMaxJsonDepth, false},
      {__LINE__, "\"" + Repeat('[', 1000000) + "\"", kMaxJsonDepth, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(JsonDepthWithin(c.text, c.maxDepth), c.within);
  }
}

}  // namespace
}  // namespace quonkit
