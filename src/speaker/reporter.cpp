/*
 * Compares each incoming record with the values last reported and publishes the parts that
 * changed. A value is stored right after it is handed to publish_, whether or not it arrives, so
 * RequestAll is the way to have unchanged values sent again.
 */
#include "speaker/reporter.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/speaker_values.h"

namespace vexo::speaker {

Reporter::Reporter(std::string deviceId, Publish publish)
    : deviceId_(std::move(deviceId)), publish_(std::move(publish)) {}

void Reporter::RequestAll() {
  allNowPlaying_ = true;
  allVolume_ = true;
}

void Reporter::NowPlaying(const api::NowPlaying& np) {
  // Reading and clearing in one atomic step means a RequestAll arriving during this call stays set
  // for the next record.
  const bool all = allNowPlaying_.exchange(false);

  auto metadata = MetadataValue(np);
  if (all || !metadata_ || *metadata_ != metadata) {
    // Send receives a copy, since the map itself is moved into metadata_ afterwards.
    Send("evt.metadata.report", "str_map", metadata, "New metadata message sent to quon");
    metadata_ = std::move(metadata);
  }

  // The mark is the play status last reported, or "STANDBY" after a standby: a report goes out
  // when neither the status nor the source matches it.
  const bool standby = np.Source == "STANDBY";
  // From mark PLAY_STATE, a record with source STANDBY and no status reports "pause" and sets the
  // mark to STANDBY; the next such record matches by source and is silent. The raw status is
  // compared, so PAUSE_STATE followed by STOP_STATE sends "pause" twice.
  if (all || (np.PlayStatus != playbackMark_ && np.Source != playbackMark_)) {
    Send("evt.playback.report", "string", PlaybackValue(np), "New playback.report sent to quon");
    playbackMark_ = standby ? np.Source : np.PlayStatus;
  }

  auto mode = PlaybackModeValue(np);
  if (all || !playbackMode_ || *playbackMode_ != mode) {
    Send("evt.playbackmode.report", "bool_map", mode, "New playbackmode.report sent to quon");
    playbackMode_ = std::move(mode);
  }
}

void Reporter::Volume(const api::Volume& volume) {
  const bool all = allVolume_.exchange(false);

  if (all || volume.Targetvolume != volume_) {
    auto [level, parseErr] = ParseVolume(volume.Targetvolume);
    if (parseErr) {
      spdlog::error("{}", parseErr.Text());
    }
    Send("evt.volume.report", "int", level, "New volume.report sent to quon");
    volume_ = volume.Targetvolume;
  }

  // mute_ starts empty, so a first record with no mute text reports nothing unless all was
  // requested.
  if (all || volume.Muteenabled != mute_) {
    Send("evt.mute.report", "bool", volume.Muteenabled == "true", "New mute.report sent to quon");
    mute_ = volume.Muteenabled;
  }
}

void Reporter::Send(std::string type, std::string valueType, quonkit::QuonValue value,
                    const char* logLine) {
  auto msg = quonkit::NewMessage(std::move(type), "media_player", std::move(valueType),
                                 std::move(value), std::nullopt, std::nullopt, nullptr);
  auto to = SpeakerAddress("evt", deviceId_);
  publish_(to, msg);
  spdlog::info("{}", logLine);
}

}  // namespace vexo::speaker
