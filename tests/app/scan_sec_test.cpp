/*
 * Checks ParseScanSec against a table of texts, comparing both the seconds and the valid flag,
 * since the seconds have a defined value even for refused input.
 */
#include "app/scan_sec.h"

#include <string>

#include <gtest/gtest.h>

namespace vexo::app {
namespace {

TEST(ParseScanSec, AcceptsSignedDecimalsWithinThirtyTwoBits) {
  struct Case {
    int line;
    std::string in;
    std::int32_t seconds;
    bool valid;
  };
  // Numbers out of range clamp to the nearest limit with valid false, so "2147483648" gives
  // 2147483647. Malformed text gives 0, even "99999999999x", whose digits alone would overflow.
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

}  // namespace
}  // namespace vexo::app
