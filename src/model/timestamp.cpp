/*
 * Breaks the time point into local calendar fields and builds the zone suffix from tm_gmtoff, the
 * seconds east of UTC.
 */
#include "model/timestamp.h"

#include <cstdlib>

#include <fmt/format.h>
#include <time.h>

namespace vexo::model {

std::string LocalTimestamp(std::chrono::system_clock::time_point at) {
  const time_t secs = std::chrono::system_clock::to_time_t(at);
  struct tm local {};
  localtime_r(&secs, &local);
  const long offset = local.tm_gmtoff;
  std::string zone = "Z";
  if (offset != 0) {
    const long abs = std::labs(offset);
    // An offset of -12600 gives 3 hours and 1800 / 60 = 30 minutes, so "-03:30".
    zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     zone);
}

}  // namespace vexo::model
