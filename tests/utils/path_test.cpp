/*
 * Pins the path helpers with tables of inputs and exact outputs; they work on text alone, so no
 * file has to exist. CleanPath is checked by itself first, and JoinPath then on lists of parts
 * whose joined result is cleaned the same way.
 */
#include "utils/path.h"

#include <gtest/gtest.h>

namespace vexo::utils {
namespace {

TEST(CleanPath, GivesTheShortestEquivalentPath) {
  struct Case {
    int line;
    const char* in;
    const char* want;
  };
  // A parent step cancels the name before it, so "a/b/../c" gives "a/c". With nothing left to
  // cancel it stays in a relative path ("a/../.." gives "..") but vanishes at the root ("/../a"
  // gives "/a").
  const Case cases[] = {
      {__LINE__, "", "."},
      {__LINE__, ".", "."},
      {__LINE__, "./", "."},
      {__LINE__, "/", "/"},
      {__LINE__, "//", "/"},
      {__LINE__, "abc", "abc"},
      {__LINE__, "abc/", "abc"},
      {__LINE__, "a//b///c", "a/b/c"},
      {__LINE__, "./a/./b/.", "a/b"},
      {__LINE__, "a/b/../c", "a/c"},
      {__LINE__, "a/../..", ".."},
      {__LINE__, "../../a/../b", "../../b"},
      {__LINE__, "/../a", "/a"},
      {__LINE__, "/a/b/../../..", "/"},
      {__LINE__, "a/..", "."},
      {__LINE__, "..a/.b", "..a/.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(JoinPath, SkipsEmptyPartsAndCleansTheResult) {
  struct Case {
    int line;
    std::initializer_list<std::string_view> parts;
    const char* want;
  };
  // When all parts are empty the result is empty too, not the "." that CleanPath gives for an
  // empty path.
  const Case cases[] = {
      {__LINE__, {"./", "data", "config.json"}, "data/config.json"},
      {__LINE__, {"", "data", "state.xml"}, "data/state.xml"},
      {__LINE__, {"/opt/x/", "data", "config.json"}, "/opt/x/data/config.json"},
      {__LINE__, {"/opt/x", "defaults"}, "/opt/x/defaults"},
      {__LINE__, {"../w", "defaults"}, "../w/defaults"},
      {__LINE__, {"a", "", "b"}, "a/b"},
      {__LINE__, {"", ""}, ""},
      {__LINE__, {"/", "a"}, "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(JoinPath(c.parts), c.want);
  }
}

}  // namespace
}  // namespace vexo::utils
