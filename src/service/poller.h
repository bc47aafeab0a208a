// The state polling loop: every 15 seconds it reads each known speaker's now-playing and volume
// records and publishes the metadata, playback, playback-mode, volume and mute reports whose
// values changed since they were last reported for that speaker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "model/states.h"
#include "quonkit/address.h"
#include "quonkit/error.h"
#include "quonkit/message.h"
#include "speaker/records.h"
#include "utils/guarded.h"

namespace vexo::service {

class Poller {
 public:
  // What a pass needs from the outside: speaker reads (each into a fresh record) and publishing.
  struct Io {
    std::function<quonkit::Result<api::NowPlaying>(const std::string& ip)> readNowPlaying;
    std::function<quonkit::Result<api::Volume>(const std::string& ip)> readVolume;
    std::function<void(quonkit::Address& to, const quonkit::QuonMessage& msg)> publish;
  };

  Poller(utils::Guarded<model::States>& states, Io io);

  // Runs a pass at once and then one per tick of `period` until `stop` is requested. Ticks
  // missed during a long pass are not made up: the next pass starts right after it.
  void Run(std::stop_token stop, std::chrono::milliseconds period = std::chrono::seconds(15));

  // One pass over the speaker list, reading the list's length afresh before each speaker.
  void RunPass();

  // Makes the next pass report every value of every speaker again (the broker lost what was
  // published while it was away). Thread-safe.
  void RequestFullReport() { *fullReportRequested_ = true; }
  // The same request as a callable that stays valid after the poller is gone, for callbacks
  // of objects that outlive it.
  std::function<void()> FullReportTrigger() const {
    return [flag = fullReportRequested_] { *flag = true; };
  }

 private:
  // What was last reported for one speaker.
  struct Reported {
    std::optional<std::map<std::string, std::string>> metadata;
    std::string playbackMark;
    std::optional<std::map<std::string, bool>> playbackMode;
    std::string volume;
    std::string mute;
    // Report everything on the next successful read, whatever changed.
    bool all = false;
  };

  void PollSpeaker(const api::Player& player);
  void Report(const std::string& deviceId, std::string type, std::string valueType,
              quonkit::QuonValue value, const char* logLine);

  utils::Guarded<model::States>& states_;
  Io io_;
  // Keyed by device id; only the polling thread touches it.
  std::map<std::string, Reported> reported_;
  std::shared_ptr<std::atomic<bool>> fullReportRequested_ =
      std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vexo::service
