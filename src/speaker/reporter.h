// The reports a speaker sends unasked: metadata, playback and playback mode from its now-playing
// record, volume and mute from its volume record, each only when it differs from what was last
// reported for this speaker. Polling reads and pushed updates go through the same reporter, so a
// change is reported once whichever of them sees it first.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "quonkit/message.h"
#include "speaker/publish.h"
#include "speaker/records.h"

namespace vexo::speaker {

// Used by one thread (the speaker's worker), except RequestAll.
class Reporter {
 public:
  Reporter(std::string deviceId, Publish publish);

  // Metadata, playback and playback mode. The first record reports metadata and mode; playback
  // follows the mark rule (a standby speaker with no play status reports no playback at first).
  void NowPlaying(const api::NowPlaying& np);
  // Volume and mute.
  void Volume(const api::Volume& volume);

  // The next record of each kind reports all its values, changed or not (what was published
  // while the broker was away is lost). Thread-safe.
  void RequestAll();

 private:
  void Send(std::string type, std::string valueType, quonkit::QuonValue value, const char* logLine);

  const std::string deviceId_;
  Publish publish_;
  std::optional<std::map<std::string, std::string>> metadata_;
  std::string playbackMark_;
  std::optional<std::map<std::string, bool>> playbackMode_;
  std::string volume_;
  std::string mute_;
  std::atomic<bool> allNowPlaying_{false};
  std::atomic<bool> allVolume_{false};
};

}  // namespace vexo::speaker
