// The configured scan time ("scan_sec"): a whole number of seconds in decimal, an optional sign
// followed by digits, within the signed 32-bit range.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexo::app {

struct ScanSec {
  // 0 for text that is not a number; the nearer bound for a number outside the range.
  std::int32_t seconds = 0;
  // True only for a number within the range.
  bool valid = false;
};

ScanSec ParseScanSec(std::string_view text);

}  // namespace vexo::app
