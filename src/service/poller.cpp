/*
 * Turns repeated reads of the speakers into reports of what changed. Run paces the passes, RunPass
 * walks the shared player list, and PollSpeaker compares fresh records with what reported_
 * remembers and hands differences to Report. The latest records also go into the shared states.
 * reported_ has no lock, so passes must not overlap; other threads ask for a full report only
 * through the atomic flag.
 */
#include "service/poller.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/speaker_values.h"

namespace vexo::service {

Poller::Poller(utils::Guarded<model::States>& states, Io io)
    : states_(states), io_(std::move(io)) {}

void Poller::Run(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    RunPass();
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      // The pass outlasted its tick: one pending tick starts the next pass at once, the
      // ticks missed after it are dropped.
      auto missed = (now - next) / period;
      // Keeps the ticks on their grid. With a 15 s period and a first pass of 40 s, next is 15 and
      // missed is 25 / 15 = 1, so next becomes 30; the second pass starts at once and the
      // following tick is 45.
      next += missed * period;
      continue;
    }
    std::unique_lock lock(mu);
    // The predicate is constantly false and nobody notifies, so the wait ends only at the tick or
    // on a stop request.
    cv.wait_until(lock, stop, next, [] { return false; });
  }
}

void Poller::RunPass() {
  // Cleared before the pass, so a request arriving during it is kept for the next. The mark sits
  // on each speaker, so one that cannot be read now still owes its full report later.
  if (fullReportRequested_->exchange(false)) {
    for (auto& [id, r] : reported_) {
      r.all = true;
    }
  }
  for (std::size_t i = 0;; ++i) {
    // Copies the entry out, so the shared states are not held during the slow speaker reads.
    auto player = states_.With([i](model::States& s) -> std::optional<api::Player> {
      if (i >= s.Player.size()) {
        return std::nullopt;
      }
      return s.Player[i];
    });
    if (!player) {
      return;
    }
    PollSpeaker(*player);
  }
}

void Poller::PollSpeaker(const api::Player& player) {
  if (player.NetworkInfo.empty()) {
    spdlog::error("Speaker has no network address, not polled: {}", player.DeviceID);
    return;
  }
  const std::string& ip = player.NetworkInfo.front().IpAddress;
  const std::string& id = player.DeviceID;

  auto [np, npErr] = io_.readNowPlaying(ip);
  states_.With([&np](model::States& s) { s.NowPlaying = np; });
  // Returning before reported_ is touched keeps the full-report mark and the old values for the
  // next pass.
  if (npErr) {
    spdlog::error("Cant get states from device {}", ip);
    return;
  }

  // A speaker never reported before has no entry yet: its first pass reports everything
  // but playback, which follows the mark rule below.
  Reported& last = reported_[id];
  const bool all = std::exchange(last.all, false);

  auto metadata = model::MetadataValue(np);
  if (all || !last.metadata || *last.metadata != metadata) {
    Report(id, "evt.metadata.report", "str_map", metadata, "New metadata message sent to quon");
    last.metadata = std::move(metadata);
  }

  const bool standby = np.Source == "STANDBY";
  // The mark holds either "STANDBY" or a play status, hence both comparisons. A speaker resting in
  // standby matches by source and stays quiet; PLAY_STATE turning into PAUSE_STATE matches neither
  // and is reported.
  if (all || (np.PlayStatus != last.playbackMark && np.Source != last.playbackMark)) {
    Report(id, "evt.playback.report", "string", model::PlaybackValue(np),
           "New playback.report sent to quon");
    last.playbackMark = standby ? np.Source : np.PlayStatus;
  }

  auto mode = model::PlaybackModeValue(np);
  if (all || !last.playbackMode || *last.playbackMode != mode) {
    Report(id, "evt.playbackmode.report", "bool_map", mode, "New playbackmode.report sent to quon");
    last.playbackMode = std::move(mode);
  }

  auto [vol, volErr] = io_.readVolume(ip);
  states_.With([&vol](model::States& s) { s.Volume = vol; });
  if (volErr) {
    spdlog::error("{}", volErr.Text());
  }

  if (all || vol.Targetvolume != last.volume) {
    auto [level, parseErr] = model::ParseVolume(vol.Targetvolume);
    if (parseErr) {
      spdlog::error("{}", parseErr.Text());
    }
    Report(id, "evt.volume.report", "int", level, "New volume.report sent to quon");
    // The raw text is remembered, so an unparsable volume is reported once and not on every pass.
    last.volume = vol.Targetvolume;
  }

  if (all || vol.Muteenabled != last.mute) {
    Report(id, "evt.mute.report", "bool", vol.Muteenabled == "true",
           "New mute.report sent to quon");
    last.mute = vol.Muteenabled;
  }
}

void Poller::Report(const std::string& deviceId, std::string type, std::string valueType,
                    quonkit::QuonValue value, const char* logLine) {
  auto msg = quonkit::NewMessage(std::move(type), "media_player", std::move(valueType),
                                 std::move(value), std::nullopt, std::nullopt, nullptr);
  auto to = model::SpeakerAddress("evt", deviceId);
  io_.publish(to, msg);
  spdlog::info("{}", logLine);
}

}  // namespace vexo::service
