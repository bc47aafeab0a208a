// The configured scan time ("scan_sec"): a whole number of seconds in decimal, an optional sign
// followed by digits, within the signed 32-bit range; and the time a scan browses for it, which
// has an upper limit.
#pragma once

#include <chrono>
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

// The longest scan. A scan keeps the speaker list half filled and the search for lost speakers
// paused while it runs, so a slip of the finger ("3000") must not take them away for an hour.
inline constexpr std::chrono::seconds kMaxScanTime{300};

struct ScanTime {
  // ParseScanSec's seconds, at most kMaxScanTime; zero or negative means no browse at all.
  std::chrono::seconds time{0};
  // The configured time was above kMaxScanTime.
  bool limited = false;
};

ScanTime ScanTimeOf(std::string_view scanSec);

}  // namespace vexo::app
