// The volume command sent to a speaker: a `volume` document posted to /volume.
#pragma once

#include <cstdint>
#include <string>

#include "quonkit/error.h"
#include "speaker/http.h"

namespace vexo::handler {

// Not the speaker record api::Volume: this one sends. Keeps no state; calls may run from any
// thread and block until the speaker answered or the exchange failed.
class Volume {
 public:
  explicit Volume(api::HttpOptions http = {}) : http_(http) {}

  // Posts `volume` in decimal, unchecked (the speaker clamps). True only on status 200;
  // otherwise false with the error (logged here).
  [[nodiscard]] quonkit::Result<bool> VolumeSet(std::int64_t volume, const std::string& ip,
                                                const std::string& port) const;

 private:
  api::HttpOptions http_;
};

}  // namespace vexo::handler
