/*
 * Translates playback and mode requests into speaker key names and posts them to /key one at a
 * time through the shared Post helper. PlaybackSet resolves its value with PlaybackKey first,
 * ModeSet gathers all its keys before sending the first, and WakeUp sends a press and then a
 * release. A failed step ends the call, so later keys are not sent and earlier ones are not
 * undone.
 */
#include "speaker/cmd_playback.h"

#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "speaker/internal/speaker_post.h"

namespace vexo::handler {
namespace {

// A list of key names as the debug log shows it: "[SHUFFLE_ON REPEAT_OFF]".
std::string ListText(const std::vector<std::string>& keys) {
  std::string text = "[";
  for (const std::string& key : keys) {
    // The opening bracket already counts as one character, so a longer text means a key came
    // before and needs a space after it.
    if (text.size() > 1) {
      text += ' ';
    }
    text += key;
  }
  return text + "]";
}

}  // namespace

quonkit::Result<std::string> PlaybackKey(const std::string& value) {
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"toggle_play_pause", "PLAY_PAUSE"},
      {"next_track", "NEXT_TRACK"},
      {"previous_track", "PREV_TRACK"},
      {"play", "PLAY"},
      {"pause", "PAUSE"},
  };
  if (auto it = kKeys.find(value); it != kKeys.end()) {
    return {it->second, {}};
  }
  // The key document is what checks a passed-through name.
  auto [ignored, err] = KeyPress(value);
  // "POWER" comes back unchanged, while "power", with its lower-case letters, gives an empty key
  // and the error.
  return {err ? std::string() : value, err};
}

quonkit::Result<bool> Playback::PlaybackSet(const std::string& value, const std::string& ip,
                                            const std::string& port) const {
  spdlog::debug("THIS IS THE VALUE BEFORE: {}", value);
  auto [key, keyErr] = PlaybackKey(value);
  if (keyErr) {
    spdlog::error("Error when setting playback: {}", keyErr.Text());
    return {false, keyErr};
  }
  spdlog::debug("THIS IS THE VALUE AFTER: {}", key);
  auto body = KeyPress(key);
  // Has to stay ahead of the Post call, which moves the document out of body.
  spdlog::debug("{}", body.value);
  return Post({.path = "/key",
               .body = std::move(body),
               .operation = "PlaybackSet",
               .buildError = "Error when setting playback: ",
               .requestLog = "New request: "},
              ip, port, http_);
}

quonkit::Result<bool> Playback::ModeSet(const std::map<std::string, bool>& modes,
                                        const std::string& ip, const std::string& port) const {
  struct Mode {
    std::string_view name;
    std::string_view on;
    std::string_view off;
  };
  // Table order is sending order, whatever the order of the map: shuffle true with repeat false
  // sends SHUFFLE_ON, then REPEAT_OFF. Both repeat modes share REPEAT_OFF as their off key.
  static constexpr Mode kModes[] = {
      {"shuffle", "SHUFFLE_ON", "SHUFFLE_OFF"},
      {"repeat_one", "REPEAT_ONE", "REPEAT_OFF"},
      {"repeat", "REPEAT_ALL", "REPEAT_OFF"},
  };
  std::vector<std::string> keys;
  spdlog::debug("values: {}", ListText(keys));
  for (const Mode& mode : kModes) {
    if (auto it = modes.find(std::string(mode.name)); it != modes.end()) {
      keys.emplace_back(it->second ? mode.on : mode.off);
    }
  }
  spdlog::debug("values after: {}", ListText(keys));
  for (const std::string& key : keys) {
    auto result = Post({.path = "/key",
                        .body = KeyPress(key),
                        .operation = "ModeSet",
                        .buildError = "Error when setting mode: ",
                        .requestLog = "New Request: "},
                       ip, port, http_);
    // The first failed Post is returned as it is, which leaves the remaining keys unsent.
    if (result.err) {
      return result;
    }
  }
  return {true, {}};
}

quonkit::Result<bool> Playback::WakeUp(const std::string& ip, const std::string& port) const {
  auto press = Post({.path = "/key",
                     .body = KeyPress("POWER"),
                     .operation = "WakeUp",
                     .buildError = "Error when waking device: ",
                     .requestLog = {}},
                    ip, port, http_);
  if (press.err) {
    return press;
  }
  return Post({.path = "/key",
               .body = KeyRelease("POWER"),
               .contentType = false,
               .operation = "WakeUp",
               .buildError = "Error when waking device: ",
               .requestLog = {}},
              ip, port, http_);
}

}  // namespace vexo::handler
