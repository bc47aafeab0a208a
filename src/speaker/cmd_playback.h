// Playback commands sent to a speaker as remote-control key presses: play/pause/next/previous,
// shuffle and repeat modes, and the power key that wakes a speaker or puts it in standby.
#pragma once

#include <map>
#include <string>

#include "quonkit/error.h"
#include "speaker/http.h"

namespace vexo::handler {

// The speaker key for a "cmd.playback.set" value: "toggle_play_pause", "next_track",
// "previous_track", "play" and "pause" map to the speaker's key names; any other value is taken
// as a key name itself ("POWER") and must be one (1 to 32 of A-Z, 0-9, "_"), else an error.
[[nodiscard]] quonkit::Result<std::string> PlaybackKey(const std::string& value);

// Keeps no state; calls may run from any thread and block until the speaker answered or the
// exchange failed. Every operation is true only when every exchange answered status 200;
// otherwise false with the first error (logged here). Nothing is retried.
class Playback {
 public:
  explicit Playback(api::HttpOptions http = {}) : http_(http) {}

  // Presses the key for `value` (PlaybackKey); a value that gives no key sends nothing and
  // fails.
  [[nodiscard]] quonkit::Result<bool> PlaybackSet(const std::string& value, const std::string& ip,
                                                  const std::string& port) const;
  // Presses, in this order, the keys for "shuffle", "repeat_one" and "repeat" when present in
  // `modes` (other keys are ignored) and stops at the first failure, so keys before it may
  // have taken effect. An empty map sends nothing and succeeds.
  [[nodiscard]] quonkit::Result<bool> ModeSet(const std::map<std::string, bool>& modes,
                                              const std::string& ip, const std::string& port) const;
  // Presses and then releases POWER; the release (sent without a Content-Type) only when the
  // press answered 200.
  [[nodiscard]] quonkit::Result<bool> WakeUp(const std::string& ip, const std::string& port) const;

 private:
  api::HttpOptions http_;
};

}  // namespace vexo::handler
