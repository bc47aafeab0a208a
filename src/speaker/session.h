// One speaker as its worker thread sees it: where the speaker is, the reads and posts made to it
// (every one of them bounded in time and ended at once when the worker stops), the replies
// published for it, and the waits between the steps of a command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "push/push_service.h"
#include "quonkit/error.h"
#include "quonkit/message.h"
#include "quonkit/sleeper.h"
#include "speaker/client.h"
#include "speaker/cmd_mute.h"
#include "speaker/cmd_playback.h"
#include "speaker/cmd_volume.h"
#include "speaker/http.h"
#include "speaker/locator.h"
#include "speaker/presence.h"
#include "speaker/publish.h"
#include "speaker/records.h"

namespace vexo::speaker {

// What every speaker's session shares with the rest of the service.
struct SessionDeps {
  quonkit::Sleeper& sleeper;
  Publish publish;
  // The last records read from any speaker, kept in the shared state record. Thread-safe.
  std::function<void(const api::NowPlaying&)> keepNowPlaying;
  std::function<void(const api::Volume&)> keepVolume;
  // Time-outs and size bound of every exchange.
  api::HttpOptions http{};
  // Carries every speaker's push channel; none: the speakers are only polled.
  push::PushService* push = nullptr;
  // Looks for a speaker that stopped answering; none: a speaker stays where it was last seen.
  Locator* locator = nullptr;
};

// Used by one thread only; the port is always "8090".
class Session {
 public:
  Session(std::string deviceId, std::string ip, const SessionDeps& deps, std::stop_token stop);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& DeviceId() const { return deviceId_; }
  const std::string& Ip() const { return ip_; }
  // A new address starts a new run of exchanges: NoAnswerInARow counts from 0 again.
  void SetIp(std::string ip) {
    ip_ = std::move(ip);
    noAnswerInARow_ = 0;
  }
  bool Stopping() const { return stop_.stop_requested(); }

  // Told what every exchange says of the speaker's presence (kAnswered, kNoAnswer,
  // kWrongIdentity), on the calling thread, as soon as it is known.
  void SetListener(std::function<void(const Presence::Event&)> listener) {
    listener_ = std::move(listener);
  }
  // False while another speaker answers at the address: posts fail at once without being sent,
  // and a read whose answer carries no device id is not taken for this speaker's.
  void SetAddressTrusted(bool trusted) { trusted_ = trusted; }

  // Reads /now_playing into a fresh record and keeps it in the state record, whatever came
  // back, unless another speaker answered. The error is set when the read failed: no answer, a
  // status other than 200 (logged here), a body that does not decode, or an answer that names
  // another device id (or none where another speaker answered: not logged here, the listener
  // hears it). `logged` logs the error's text once more on its own.
  [[nodiscard]] quonkit::Result<api::NowPlaying> ReadNowPlaying(bool logged);
  [[nodiscard]] quonkit::Result<api::Volume> ReadVolume(bool logged);

  // The speaker's commands; each logs its own failures and is true only on status 200. Each
  // fails at once, sending nothing, while the address is not trusted.
  bool PlaybackSet(const std::string& value);
  bool ModeSet(const std::map<std::string, bool>& modes);
  bool WakeUp();
  bool VolumeSet(std::int64_t volume);
  bool MuteSet();

  // Exchanges in a row that got no answer at all (refused, timed out, unreachable); an answer of
  // any status resets it.
  int NoAnswerInARow() const { return noAnswerInARow_; }

  // Running totals of the exchanges made, for telling what happened during one job.
  struct Tally {
    long exchanges = 0;
    long answered = 0;     // got an answer of any status
    long unconnected = 0;  // never connected: not a byte reached the speaker
  };
  Tally Counts() const { return tally_; }
  // True when at least one exchange was made since `before` and none of them connected.
  bool ReachedNobodySince(const Tally& before) const {
    const long made = tally_.exchanges - before.exchanges;
    return made > 0 && tally_.unconnected - before.unconnected == made;
  }

  // Waits between steps; false (at once) when the worker is stopping.
  bool Wait(std::chrono::milliseconds duration);

  // Publishes a reply to `request` (its uid becomes the corid) on the speaker's event topic.
  void Reply(const quonkit::QuonMessage& request, std::string type, std::string valueType,
             quonkit::QuonValue value);

 private:
  // The status check a read needs beyond the client's own: a speaker that answers an error
  // page has not told us its state.
  quonkit::Error AnsweredOk(quonkit::Error readErr);
  // Whose answer a read got, told to the listener: an error when the answer is not to be taken
  // for this speaker's.
  quonkit::Error Identify(const std::string& answeredBy);
  void Tell(const Presence::Event& event);
  template <typename Record, typename Read, typename Keep>
  quonkit::Result<Record> ReadChecked(bool logged, Read read, const Keep& keep);

  const std::string deviceId_;
  std::string ip_;
  const SessionDeps& deps_;
  std::stop_token stop_;
  // The last exchange's status, seen through the HTTP options' observer.
  long lastStatus_ = 0;
  int noAnswerInARow_ = 0;
  Tally tally_;
  // A read is in progress: its answer is told to the listener once its device id is known.
  bool reading_ = false;
  bool answered_ = false;
  bool trusted_ = true;
  std::function<void(const Presence::Event&)> listener_;
  api::HttpOptions http_;
  api::Client client_;
  handler::Playback playback_;
  handler::Volume volume_;
  handler::Mute mute_;
};

}  // namespace vexo::speaker
