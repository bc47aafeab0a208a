// Shared by the configuration and state file tests: a throw-away work folder with its data/ and
// defaults/ folders, and the form of the time stamp every save writes.
#pragma once

#include <filesystem>

#include "tests/utils/temp_dir.h"

namespace vexo::testing {

// RFC 3339 with whole seconds and the zone offset ("Z" at offset zero).
inline constexpr char kStampPattern[] =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})";

struct WorkDir {
  WorkDir() {
    std::filesystem::create_directory(dir / "data");
    std::filesystem::create_directory(dir / "defaults");
  }
  TempDir dir;
};

}  // namespace vexo::testing
