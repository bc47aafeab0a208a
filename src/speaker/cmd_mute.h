// The mute command sent to a speaker: a MUTE key press, which toggles the speaker's mute state.
#pragma once

#include <string>

#include "quonkit/error.h"
#include "speaker/http.h"

namespace vexo::handler {

// Keeps no state; calls may run from any thread and block until the speaker answered or the
// exchange failed.
class Mute {
 public:
  explicit Mute(api::HttpOptions http = {}) : http_(http) {}

  // Posts the MUTE press to /key. True only on status 200; otherwise false with the error
  // (logged here).
  [[nodiscard]] quonkit::Result<bool> MuteSet(const std::string& ip, const std::string& port) const;

 private:
  api::HttpOptions http_;
};

}  // namespace vexo::handler
