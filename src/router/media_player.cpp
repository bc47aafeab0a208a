// The speaker commands of the router (service "media_player"): key presses, volume and mute,
// each answered by a report of the state the speaker then gives.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "handler/find_ip_from_id.h"
#include "model/speaker_values.h"
#include "router/from_quon.h"

namespace vexo::router {
namespace {

using namespace std::chrono_literals;

constexpr char kPort[] = "8090";
constexpr char kService[] = "media_player";
// Bounds the standby, wake-up and key-retry loops. A round that fails sleeps 1 s, so a loop gives
// up after about 10 s plus the time its requests take.
constexpr int kAttempts = 10;

// The play state after a key: what the speaker plays now.
std::string PlayStateAfterKey(const api::NowPlaying& np) {
  // There are only two answers: STOP_STATE and any other status that is not PLAY_STATE count as
  // "pause".
  return np.PlayStatus == "PLAY_STATE" ? "play" : "pause";
}

// These two statuses make playbackSet press the key again. PAUSE_STATE counts as taken, so a pause
// that worked is not repeated.
bool KeyNotTaken(const api::NowPlaying& np) {
  return np.PlayStatus == "STOP_STATE" || np.PlayStatus == "INVALID_PLAY_STATUS";
}

// The wanted state of a command whose value is a truth value; nothing for any other value type,
// which keeps the toggle behaviour of the key.
std::optional<bool> WantedState(const quonkit::QuonMessage& req) {
  // The type name and the stored alternative must both say bool. If either disagrees, the result
  // is nullopt and not false, because false is itself a wanted state.
  if (req.ValueType != "bool") {
    return std::nullopt;
  }
  if (const bool* wanted = std::get_if<bool>(&req.Value)) {
    return *wanted;
  }
  return std::nullopt;
}

}  // namespace

// Types are matched exactly, and a type that is not listed is dropped without a log line or a
// report.
void FromQuonRouter::routeMediaPlayer(const quonkit::QuonMessage& req,
                                      const std::string& deviceId) {
  const std::string& type = req.Type;
  if (type == "cmd.playback.set") {
    playbackSet(req, deviceId);
  } else if (type == "cmd.standby.set") {
    standbySet(req, deviceId);
  } else if (type == "cmd.playback.get_report") {
    playbackGetReport(req, deviceId);
  } else if (type == "cmd.metadata.get_report") {
    metadataGetReport(req, deviceId);
  } else if (type == "cmd.volume.set") {
    volumeSet(req, deviceId);
  } else if (type == "cmd.volume.get_report") {
    volumeGetReport(req, deviceId);
  } else if (type == "cmd.mute.set") {
    muteSet(req, deviceId);
  } else if (type == "cmd.mute.get_report") {
    muteGetReport(req, deviceId);
  } else if (type == "cmd.playbackmode.set") {
    playbackModeSet(req, deviceId);
  } else if (type == "cmd.playbackmode.get_report") {
    playbackModeGetReport(req, deviceId);
  }
}

// A failed lookup is logged here and not passed on: the caller continues with the address that
// came back.
std::string FromQuonRouter::resolve(const std::string& deviceId) {
  auto [ip, err] =
      states.With([&](const model::States& s) { return handler::GetIPFromID(deviceId, s.Player); });
  if (err) {
    spdlog::error(err.Text());
  }
  return ip;
}

// The record goes into the shared states before the error is looked at, so a failed read replaces
// the previous record too. Loops that wait for a speaker to change pass logged = false, since
// failed reads are expected there and would fill the log.
quonkit::Result<api::NowPlaying> FromQuonRouter::readNowPlaying(const std::string& ip,
                                                                bool logged) {
  auto result = client.GetNowPlaying(ip, kPort);
  states.With([&](model::States& s) { s.NowPlaying = result.value; });
  if (result.err && logged) {
    spdlog::error(result.err.Text());
  }
  return result;
}

quonkit::Result<api::Volume> FromQuonRouter::readVolume(const std::string& ip, bool logged) {
  auto result = client.GetVolume(ip, kPort);
  states.With([&](model::States& s) { s.Volume = result.value; });
  if (result.err && logged) {
    spdlog::error(result.err.Text());
  }
  return result;
}

// Success is judged by the source the speaker reports, not by the result of WakeUp. LOCAL counts
// as not awake yet. After the last attempt the method returns just as it does on success, so
// callers send their command either way.
void FromQuonRouter::wakeUpAndWait(const std::string& ip) {
  (void)pb.WakeUp(ip, kPort);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto [np, err] = readNowPlaying(ip, false);
    if (!err && np.Source != "STANDBY" && np.Source != "LOCAL") {
      return;
    }
    spdlog::info("Trying to wake device...");
    sleeper.SleepFor(1s);
  }
}

// Handing &req to NewMessage ties the report to the command that caused it; the poller's
// unprompted reports pass nullptr there. The publish result is dropped, so a report that could not
// be sent is not tried again.
void FromQuonRouter::report(const quonkit::QuonMessage& req, const std::string& deviceId,
                            std::string type, std::string valueType, quonkit::QuonValue value) {
  quonkit::Address addr = model::SpeakerAddress("evt", deviceId);
  quonkit::QuonMessage msg =
      quonkit::NewMessage(std::move(type), kService, std::move(valueType), std::move(value),
                          std::nullopt, std::nullopt, &req);
  (void)mqt.Publish(addr, msg);
}

void FromQuonRouter::reportVolume(const quonkit::QuonMessage& req, const std::string& deviceId,
                                  const api::Volume& volume) {
  // Stays 0 when the speaker's volume text does not parse; the report is sent all the same.
  std::int64_t level = 0;
  if (auto parsed = model::ParseVolume(volume.Targetvolume); parsed.err) {
    spdlog::error(parsed.err.Text());
  } else {
    level = parsed.value;
  }
  report(req, deviceId, "evt.volume.report", "int", level);
}

// Works in stages: check the value, bring the speaker out of an invalid source or standby, press
// the key, wait, read back, report. For "play" on a speaker in STANDBY this means a wake-up, the
// key, 3 s of waiting and, if the speaker then shows PLAY_STATE, the report "play".
void FromQuonRouter::playbackSet(const quonkit::QuonMessage& req, const std::string& deviceId) {
  spdlog::debug(deviceId);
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
  std::string ip = resolve(deviceId);
  api::NowPlaying np = readNowPlaying(ip, true).value;

  // A speaker stuck on an invalid source comes back through standby.
  if (np.Source == "INVALID_SOURCE") {
    (void)pb.PlaybackSet("POWER", ip, kPort);
    // POWER is pressed once, before the loop; the rounds only watch for STANDBY, since another
    // press would toggle the speaker back.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto [now, err] = readNowPlaying(ip, false);
      // Kept outside the loop because the standby check below decides on the last record read. A
      // speaker that went from INVALID_SOURCE to STANDBY is therefore woken next.
      np = now;
      if (!err && np.Source == "STANDBY") {
        break;
      }
      spdlog::info("Trying to reboot device");
      sleeper.SleepFor(1s);
    }
  }
  if (np.Source == "STANDBY") {
    wakeUpAndWait(ip);
  }

  auto [accepted, keyErr] = pb.PlaybackSet(value, ip, kPort);
  // A key that was not accepted gives no playback report, but the track-skip part further down
  // still runs.
  if (accepted) {
    // The speaker needs a moment before its play state shows the key's effect.
    sleeper.SleepFor(3s);
    np = readNowPlaying(ip, true).value;
    if (KeyNotTaken(np)) {
      // Each round presses the key again and reads at once; it sleeps only if the speaker still
      // shows a stopped or invalid status.
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        (void)pb.PlaybackSet(value, ip, kPort);
        np = readNowPlaying(ip, true).value;
        if (!KeyNotTaken(np)) {
          break;
        }
        spdlog::info("Trying to execute command...");
        sleeper.SleepFor(1s);
      }
      (void)pb.PlaybackSet(value, ip, kPort);
      sleeper.SleepFor(1s);
      np = readNowPlaying(ip, true).value;
    }
    report(req, deviceId, "evt.playback.report", "string", PlayStateAfterKey(np));
  }

  if (value == "next_track" || value == "previous_track") {
    spdlog::info("You just skipped a track and metadata should be sent now");
    // Looked up again because the waits above can take many seconds, during which the speaker's
    // entry may have changed.
    ip = resolve(deviceId);
    np = readNowPlaying(ip, true).value;
    report(req, deviceId, "evt.metadata.report", "str_map", model::MetadataValue(np));
  }
}

// POWER toggles. A truth value (true: standby, false: on) presses it only when the speaker is
// not in the wanted state yet; any other value toggles.
void FromQuonRouter::standbySet(const quonkit::QuonMessage& req, const std::string& deviceId) {
  std::string ip = resolve(deviceId);
  if (std::optional<bool> wantStandby = WantedState(req)) {
    api::NowPlaying np = readNowPlaying(ip, true).value;
    // Equal means nothing to do: wanted true with source STANDBY, or wanted false with any other
    // source. Wanted true while playing gives false == true, so POWER is pressed. No report is
    // sent from here in either case.
    if ((np.Source == "STANDBY") == *wantStandby) {
      return;
    }
  }
  (void)pb.PlaybackSet("POWER", ip, kPort);
}

void FromQuonRouter::playbackGetReport(const quonkit::QuonMessage& req,
                                       const std::string& deviceId) {
  std::string ip = resolve(deviceId);
  api::NowPlaying np = readNowPlaying(ip, true).value;
  // Uses the same conversion as the poller, so a requested report and a polled one agree for the
  // same record. PlayStateAfterKey serves only the answer to a key.
  report(req, deviceId, "evt.playback.report", "string", model::PlaybackValue(np));
}

void FromQuonRouter::metadataGetReport(const quonkit::QuonMessage& req,
                                       const std::string& deviceId) {
  std::string ip = resolve(deviceId);
  api::NowPlaying np = readNowPlaying(ip, true).value;
  report(req, deviceId, "evt.metadata.report", "str_map", model::MetadataValue(np));
}

// A value that is not an integer is refused as a whole: sending a made-up 0 would silence the
// speaker.
void FromQuonRouter::volumeSet(const quonkit::QuonMessage& req, const std::string& deviceId) {
  std::string ip = resolve(deviceId);
  // Two checks are needed: err covers a value that cannot be read as an integer message value, and
  // IntValueInvalid is a separate mark on the message. Both return before anything is sent to the
  // speaker.
  auto [level, err] = req.GetIntValue();
  if (err) {
    spdlog::error("Volume error" + err.Text());
    return;
  }
  if (req.IntValueInvalid) {
    spdlog::error("Volume error" + std::string("value is not an integer"));
    return;
  }
  auto [accepted, setErr] = vol.VolumeSet(level, ip, kPort);
  if (!accepted) {
    return;
  }
  // Reports the target volume read back from the speaker, not the requested level, so the hub sees
  // what the speaker really took on.
  reportVolume(req, deviceId, readVolume(ip, true).value);
}

void FromQuonRouter::volumeGetReport(const quonkit::QuonMessage& req, const std::string& deviceId) {
  std::string ip = resolve(deviceId);
  reportVolume(req, deviceId, readVolume(ip, true).value);
}

// MUTE toggles. A truth value presses it only when the speaker's mute state differs from the
// wanted one; any other value toggles.
void FromQuonRouter::muteSet(const quonkit::QuonMessage& req, const std::string& deviceId) {
  std::string ip = resolve(deviceId);
  bool press = true;
  if (std::optional<bool> wantMuted = WantedState(req)) {
    api::Volume volume = readVolume(ip, true).value;
    // With true wanted, "false" from the speaker gives false != true and the key is pressed;
    // "true" gives no press. Without a truth value, press keeps its initial true and the key
    // toggles.
    press = (volume.Muteenabled == "true") != *wantMuted;
  }
  if (press) {
    auto [accepted, err] = mute.MuteSet(ip, kPort);
    if (!accepted) {
      return;
    }
  }
  // Read again even when no key was pressed: unlike standbySet, a mute command that changes
  // nothing is still answered with the current state.
  api::Volume volume = readVolume(ip, true).value;
  report(req, deviceId, "evt.mute.report", "bool", volume.Muteenabled == "true");
}

void FromQuonRouter::muteGetReport(const quonkit::QuonMessage& req, const std::string& deviceId) {
  std::string ip = resolve(deviceId);
  api::Volume volume = readVolume(ip, true).value;
  report(req, deviceId, "evt.mute.report", "bool", volume.Muteenabled == "true");
}

void FromQuonRouter::playbackModeSet(const quonkit::QuonMessage& req, const std::string& deviceId) {
  auto [modes, valueErr] = req.GetBoolMapValue();
  if (valueErr) {
    spdlog::error("playbackmode error");
    // There is no early return here: ModeSet gets an empty map, and its accepted flag decides
    // whether the command goes on.
    modes.clear();
  }
  std::string ip = resolve(deviceId);
  api::NowPlaying np = readNowPlaying(ip, true).value;
  // A sleeping speaker is woken first, as in playbackSet, but an invalid source gets no special
  // treatment here.
  if (np.Source == "STANDBY") {
    wakeUpAndWait(ip);
  }
  auto [accepted, err] = pb.ModeSet(modes, ip, kPort);
  if (!accepted) {
    return;
  }
  // Gives the speaker time to apply the modes, so that the report does not show the old ones.
  sleeper.SleepFor(1s);
  np = readNowPlaying(ip, true).value;
  report(req, deviceId, "evt.playbackmode.report", "bool_map", model::PlaybackModeValue(np));
}

void FromQuonRouter::playbackModeGetReport(const quonkit::QuonMessage& req,
                                           const std::string& deviceId) {
  std::string ip = resolve(deviceId);
  api::NowPlaying np = readNowPlaying(ip, true).value;
  // Same conversion as after playbackModeSet, so both reports have the same form.
  report(req, deviceId, "evt.playbackmode.report", "bool_map", model::PlaybackModeValue(np));
}

}  // namespace vexo::router
