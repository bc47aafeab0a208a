#include "speaker/media_commands.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/cmd_playback.h"
#include "speaker/speaker_values.h"

namespace vexo::speaker {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 10;

// The play state after a key: what the speaker plays now.
std::string PlayStateAfterKey(const api::NowPlaying& np) {
  return np.PlayStatus == "PLAY_STATE" ? "play" : "pause";
}

bool KeyNotTaken(const api::NowPlaying& np) {
  return np.PlayStatus == "STOP_STATE" || np.PlayStatus == "INVALID_PLAY_STATUS";
}

// The wanted state of a command whose value is a truth value; nothing for any other value type,
// which keeps the toggle behaviour of the key.
std::optional<bool> WantedState(const quonkit::QuonMessage& req) {
  if (req.ValueType != "bool") {
    return std::nullopt;
  }
  if (const bool* wanted = std::get_if<bool>(&req.Value)) {
    return *wanted;
  }
  return std::nullopt;
}

void ReplyVolume(Session& s, const quonkit::QuonMessage& req, const api::Volume& volume) {
  std::int64_t level = 0;
  if (auto parsed = ParseVolume(volume.Targetvolume); parsed.err) {
    spdlog::error("{}", parsed.err.Text());
  } else {
    level = parsed.value;
  }
  s.Reply(req, "evt.volume.report", "int", level);
}

// Wakes a speaker in standby and waits until it plays from a source again.
void WakeUpAndWait(Session& s) {
  (void)s.WakeUp();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto [np, err] = s.ReadNowPlaying(false);
    if (!err && np.Source != "STANDBY" && np.Source != "LOCAL") {
      return;
    }
    spdlog::info("Trying to wake device...");
    if (!s.Wait(1s)) {
      return;
    }
  }
}

void PlaybackSet(Session& s, const quonkit::QuonMessage& req) {
  spdlog::debug(s.DeviceId());
  auto [value, valueErr] = req.GetStringValue();
  if (valueErr) {
    spdlog::error("Ctrl error");
    value.clear();
  }
  // A value that gives no key is refused before the speaker is read or woken.
  if (auto [key, keyErr] = handler::PlaybackKey(value); keyErr) {
    spdlog::error("Error when setting playback: " + keyErr.Text());
    return;
  }
  api::NowPlaying np = s.ReadNowPlaying(true).value;

  // A speaker stuck on an invalid source comes back through standby.
  if (np.Source == "INVALID_SOURCE") {
    (void)s.PlaybackSet("POWER");
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto [now, err] = s.ReadNowPlaying(false);
      np = now;
      if (!err && np.Source == "STANDBY") {
        break;
      }
      spdlog::info("Trying to reboot device");
      if (!s.Wait(1s)) {
        return;
      }
    }
  }
  if (np.Source == "STANDBY") {
    WakeUpAndWait(s);
  }
  if (s.Stopping()) {
    return;
  }

  if (s.PlaybackSet(value)) {
    // The speaker needs a moment before its play state shows the key's effect.
    if (!s.Wait(3s)) {
      return;
    }
    auto read = s.ReadNowPlaying(true);
    if (KeyNotTaken(read.value)) {
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        (void)s.PlaybackSet(value);
        read = s.ReadNowPlaying(true);
        if (!KeyNotTaken(read.value)) {
          break;
        }
        spdlog::info("Trying to execute command...");
        if (!s.Wait(1s)) {
          return;
        }
      }
      (void)s.PlaybackSet(value);
      if (!s.Wait(1s)) {
        return;
      }
      read = s.ReadNowPlaying(true);
    }
    if (!read.err) {
      s.Reply(req, "evt.playback.report", "string", PlayStateAfterKey(read.value));
    }
  }

  if (value == "next_track" || value == "previous_track") {
    spdlog::info("You just skipped a track and metadata should be sent now");
    if (auto read = s.ReadNowPlaying(true); !read.err) {
      s.Reply(req, "evt.metadata.report", "str_map", MetadataValue(read.value));
    }
  }
}

// POWER toggles. A truth value (true: standby, false: on) presses it only when the speaker is
// not in the wanted state yet; any other value toggles.
void StandbySet(Session& s, const quonkit::QuonMessage& req) {
  if (std::optional<bool> wantStandby = WantedState(req)) {
    api::NowPlaying np = s.ReadNowPlaying(true).value;
    if ((np.Source == "STANDBY") == *wantStandby) {
      return;
    }
  }
  (void)s.PlaybackSet("POWER");
}

void PlaybackGetReport(Session& s, const quonkit::QuonMessage& req) {
  if (auto read = s.ReadNowPlaying(true); !read.err) {
    s.Reply(req, "evt.playback.report", "string", PlaybackValue(read.value));
  }
}

void MetadataGetReport(Session& s, const quonkit::QuonMessage& req) {
  if (auto read = s.ReadNowPlaying(true); !read.err) {
    s.Reply(req, "evt.metadata.report", "str_map", MetadataValue(read.value));
  }
}

// A value that is not an integer is refused as a whole: sending a made-up 0 would silence the
// speaker.
void VolumeSet(Session& s, const quonkit::QuonMessage& req) {
  auto [level, err] = req.GetIntValue();
  if (err) {
    spdlog::error("Volume error" + err.Text());
    return;
  }
  if (req.IntValueInvalid) {
    spdlog::error("Volume error" + std::string("value is not an integer"));
    return;
  }
  if (!s.VolumeSet(level)) {
    return;
  }
  if (auto read = s.ReadVolume(true); !read.err) {
    ReplyVolume(s, req, read.value);
  }
}

void VolumeGetReport(Session& s, const quonkit::QuonMessage& req) {
  if (auto read = s.ReadVolume(true); !read.err) {
    ReplyVolume(s, req, read.value);
  }
}

// MUTE toggles. A truth value presses it only when the speaker's mute state differs from the
// wanted one; any other value toggles.
void MuteSet(Session& s, const quonkit::QuonMessage& req) {
  bool press = true;
  if (std::optional<bool> wantMuted = WantedState(req)) {
    api::Volume volume = s.ReadVolume(true).value;
    press = (volume.Muteenabled == "true") != *wantMuted;
  }
  if (press && !s.MuteSet()) {
    return;
  }
  if (auto read = s.ReadVolume(true); !read.err) {
    s.Reply(req, "evt.mute.report", "bool", read.value.Muteenabled == "true");
  }
}

void MuteGetReport(Session& s, const quonkit::QuonMessage& req) {
  if (auto read = s.ReadVolume(true); !read.err) {
    s.Reply(req, "evt.mute.report", "bool", read.value.Muteenabled == "true");
  }
}

void PlaybackModeSet(Session& s, const quonkit::QuonMessage& req) {
  auto [modes, valueErr] = req.GetBoolMapValue();
  if (valueErr) {
    spdlog::error("playbackmode error");
    modes.clear();
  }
  if (s.ReadNowPlaying(true).value.Source == "STANDBY") {
    WakeUpAndWait(s);
  }
  if (s.Stopping() || !s.ModeSet(modes) || !s.Wait(1s)) {
    return;
  }
  if (auto read = s.ReadNowPlaying(true); !read.err) {
    s.Reply(req, "evt.playbackmode.report", "bool_map", PlaybackModeValue(read.value));
  }
}

void PlaybackModeGetReport(Session& s, const quonkit::QuonMessage& req) {
  if (auto read = s.ReadNowPlaying(true); !read.err) {
    s.Reply(req, "evt.playbackmode.report", "bool_map", PlaybackModeValue(read.value));
  }
}

using Handler = void (*)(Session&, const quonkit::QuonMessage&);

constexpr std::array<std::pair<std::string_view, Handler>, 10> kCommands{{
    {"cmd.playback.set", PlaybackSet},
    {"cmd.standby.set", StandbySet},
    {"cmd.playback.get_report", PlaybackGetReport},
    {"cmd.metadata.get_report", MetadataGetReport},
    {"cmd.volume.set", VolumeSet},
    {"cmd.volume.get_report", VolumeGetReport},
    {"cmd.mute.set", MuteSet},
    {"cmd.mute.get_report", MuteGetReport},
    {"cmd.playbackmode.set", PlaybackModeSet},
    {"cmd.playbackmode.get_report", PlaybackModeGetReport},
}};

Handler Find(std::string_view type) {
  for (const auto& [name, handler] : kCommands) {
    if (name == type) {
      return handler;
    }
  }
  return nullptr;
}

}  // namespace

bool IsMediaCommand(std::string_view type) {
  return Find(type) != nullptr;
}

void HandleMediaCommand(Session& session, const quonkit::QuonMessage& req) {
  if (Handler handler = Find(req.Type)) {
    handler(session, req);
  }
}

}  // namespace vexo::speaker
