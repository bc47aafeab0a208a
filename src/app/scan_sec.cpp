/*
 * Turns scan-time text into a bounded number of seconds. ScanTimeOf parses with ParseScanSec and
 * caps the result. It uses only the seconds, so text that is no number ends as 0.
 */
#include "app/scan_sec.h"

#include <limits>

namespace vexo::app {

ScanSec ParseScanSec(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return {};
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  std::int64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return {};
    }
    // Keep reading the digits after an overflow: a later non-digit still makes it no number.
    if (!overflow) {
      magnitude = magnitude * 10 + (c - '0');
      // One past the maximum is let through as the magnitude of the minimum: "-2147483648" is
      // valid, "2147483648" is clamped below.
      overflow = magnitude > kMax + 1;
    }
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (overflow || value > kMax || value < kMin) {
    return {static_cast<std::int32_t>(negative ? kMin : kMax), false};
  }
  return {static_cast<std::int32_t>(value), true};
}

ScanTime ScanTimeOf(std::string_view scanSec) {
  const std::chrono::seconds wanted(ParseScanSec(scanSec).seconds);
  // "300" passes unflagged, "301" becomes 300 with limited set, and "-5" stays -5.
  if (wanted > kMaxScanTime) {
    return {kMaxScanTime, true};
  }
  return {wanted, false};
}

}  // namespace vexo::app
