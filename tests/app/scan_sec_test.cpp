/*
 * Runs tables of strings through ParseScanSec and ScanTimeOf and checks both fields of each
 * result. The first table pins the parse, where a number out of range is invalid yet still yields
 * the nearer 32-bit limit. The second pins the time, which stops at 300 seconds and carries a flag
 * saying that it was cut.
 */
#include "app/scan_sec.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace vexo::app {
namespace {

TEST(ParseScanSec, AcceptsSignedDecimalsWithinThirtyTwoBits) {
  struct Case {
    int line;
    std::string in;
    // Checked for invalid input too: text that is no whole number gives 0, even 99999999999x,
    // whose digits alone would overflow.
    std::int32_t seconds;
    bool valid;
  };
  const Case cases[] = {
      {__LINE__, "10", 10, true},
      {__LINE__, "+7", 7, true},
      {__LINE__, "-3", -3, true},
      {__LINE__, "007", 7, true},
      {__LINE__, "2147483647", 2147483647, true},
      {__LINE__, "-2147483648", -2147483647 - 1, true},
      {__LINE__, "2147483648", 2147483647, false},
      {__LINE__, "-99999999999999999999999", -2147483647 - 1, false},
      {__LINE__, "", 0, false},
      {__LINE__, "-", 0, false},
      {__LINE__, "abc", 0, false},
      {__LINE__, " 10", 0, false},
      {__LINE__, "10s", 0, false},
      {__LINE__, "1.5", 0, false},
      {__LINE__, "99999999999x", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScanSec got = ParseScanSec(c.in);
    EXPECT_EQ(got.seconds, c.seconds);
    EXPECT_EQ(got.valid, c.valid);
  }
}

TEST(ScanTimeOf, IsTheConfiguredTimeUpToFiveMinutes) {
  struct Case {
    int line;
    std::string in;
    std::chrono::seconds time;
    bool limited;
  };
  // 2147483648 is limited to 300 although its parse is invalid, while abc gives 0 and is not
  // limited. Only the upper end is cut, so -5 stays -5.
  const Case cases[] = {
      {__LINE__, "10", std::chrono::seconds(10), false},
      {__LINE__, "300", std::chrono::seconds(300), false},
      {__LINE__, "301", std::chrono::seconds(300), true},
      {__LINE__, "2147483648", std::chrono::seconds(300), true},
      {__LINE__, "-5", std::chrono::seconds(-5), false},
      {__LINE__, "abc", std::chrono::seconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScanTime got = ScanTimeOf(c.in);
    EXPECT_EQ(got.time, c.time);
    EXPECT_EQ(got.limited, c.limited);
  }
}

}  // namespace
}  // namespace vexo::app
