// The time stamp written into the configuration and state files on every save: local time in
// RFC 3339 form with whole seconds and the zone offset, "Z" when the offset is zero.
#pragma once

#include <chrono>
#include <string>

namespace vexo::model {

// For example 2024-05-01T10:00:00+02:00. Uses the process's local zone (TZ).
std::string LocalTimestamp(std::chrono::system_clock::time_point at);

}  // namespace vexo::model
