/*
 * Binds one speaker's address to the HTTP client and the command handlers, which share http_ and
 * its observer. The observer runs for the exchanges and leaves behind the last status, the totals
 * and the no-answer run; the reads then judge their result by that status. The SessionDeps are
 * held by reference and must outlive the session.
 */
#include "speaker/session.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/speaker_values.h"

namespace vexo::speaker {
namespace {

constexpr char kPort[] = "8090";

}  // namespace

Session::Session(std::string deviceId, std::string ip, const SessionDeps& deps,
                 std::stop_token stop)
    : deviceId_(std::move(deviceId)),
      ip_(std::move(ip)),
      deps_(deps),
      stop_(std::move(stop)),
      http_([this] {
        // This lambda runs while http_ is initialised, so deps_ and stop_ must stay declared
        // before it. The observer keeps `this`, which would dangle if a session were copied or
        // moved.
        api::HttpOptions http = deps_.http;
        http.stop = stop_;
        http.observe = [this](const api::HttpResponse& response) {
          // The status is kept only when no step failed; a 200 whose exchange broke off later
          // leaves 0.
          lastStatus_ = response.failedStep == api::HttpStep::kNone ? response.status : 0;
          // A request that was never built says nothing about the speaker, and one cut short by
          // stopping must not make it look gone, so neither is counted.
          if (response.failedStep == api::HttpStep::kBuild || stop_.stop_requested()) {
            return;
          }
          ++tally_.exchanges;
          if (!response.connected) {
            ++tally_.unconnected;
          }
          // Failing at a later step than sending still counts as answered and ends the run.
          if (response.failedStep == api::HttpStep::kSend) {
            ++noAnswerInARow_;
          } else {
            ++tally_.answered;
            noAnswerInARow_ = 0;
          }
        };
        return http;
      }()),
      client_(api::Client::Records::kFresh, http_),
      playback_(http_),
      volume_(http_),
      mute_(http_) {}

// Must run right after the read it judges, because the next exchange overwrites lastStatus_. The
// read's own error wins; a 404 whose body decoded becomes "Bad HTTP return code 404".
quonkit::Error Session::AnsweredOk(quonkit::Error readErr) {
  if (readErr || lastStatus_ == 200) {
    return readErr;
  }
  quonkit::Error err("Bad HTTP return code " + std::to_string(lastStatus_));
  spdlog::error("{}", err.Text());
  return err;
}

quonkit::Result<api::NowPlaying> Session::ReadNowPlaying(bool logged) {
  auto result = client_.GetNowPlaying(ip_, kPort);
  deps_.keepNowPlaying(result.value);
  result.err = AnsweredOk(std::move(result.err));
  if (result.err && logged) {
    spdlog::error("{}", result.err.Text());
  }
  return result;
}

quonkit::Result<api::Volume> Session::ReadVolume(bool logged) {
  auto result = client_.GetVolume(ip_, kPort);
  deps_.keepVolume(result.value);
  result.err = AnsweredOk(std::move(result.err));
  if (result.err && logged) {
    spdlog::error("{}", result.err.Text());
  }
  return result;
}

bool Session::PlaybackSet(const std::string& value) {
  return playback_.PlaybackSet(value, ip_, kPort).value;
}

bool Session::ModeSet(const std::map<std::string, bool>& modes) {
  return playback_.ModeSet(modes, ip_, kPort).value;
}

bool Session::WakeUp() {
  return playback_.WakeUp(ip_, kPort).value;
}

bool Session::VolumeSet(std::int64_t volume) {
  return volume_.VolumeSet(volume, ip_, kPort).value;
}

bool Session::MuteSet() {
  return mute_.MuteSet(ip_, kPort).value;
}

bool Session::Wait(std::chrono::milliseconds duration) {
  return deps_.sleeper.SleepOrStop(duration, stop_);
}

void Session::Reply(const quonkit::QuonMessage& request, std::string type, std::string valueType,
                    quonkit::QuonValue value) {
  // A named variable is needed because Publish takes the address by non-const reference.
  quonkit::Address to = SpeakerAddress("evt", deviceId_);
  quonkit::QuonMessage msg =
      quonkit::NewMessage(std::move(type), "media_player", std::move(valueType), std::move(value),
                          std::nullopt, std::nullopt, &request);
  deps_.publish(to, msg);
}

}  // namespace vexo::speaker
