/*
 * Carries out the HTTP exchanges with one speaker and reports what each tells about its presence.
 * Every exchange passes through the observer set in the constructor, which keeps the counts and
 * tells the listener of silence or an answer. Reads go through ReadChecked(), which holds the
 * answer's event back until the decoded device id shows who answered. Commands are posted only
 * while trusted_ holds.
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
        // Reads deps_ and stop_, so both members must be declared before http_. The observer
        // captures this, so the session must stay at one place in memory while http_ can call it.
        api::HttpOptions http = deps_.http;
        http.stop = stop_;
        http.observe = [this](const api::HttpResponse& response) {
          // Set before the early return below, so an exchange that failed at any step leaves 0 and
          // never the status of an earlier one.
          lastStatus_ = response.failedStep == api::HttpStep::kNone ? response.status : 0;
          // A request that could not be built, or one seen after the stop was requested, says
          // nothing about the speaker and must not count towards its silence.
          if (response.failedStep == api::HttpStep::kBuild || stop_.stop_requested()) {
            return;
          }
          ++tally_.exchanges;
          if (!response.connected) {
            ++tally_.unconnected;
          }
          if (response.failedStep == api::HttpStep::kSend) {
            ++noAnswerInARow_;
            Tell({.kind = Presence::Event::Kind::kNoAnswer, .inARow = noAnswerInARow_});
            return;
          }
          // A failure at a later step than sending still lands here: something answered, so the
          // run of silent exchanges ends.
          ++tally_.answered;
          noAnswerInARow_ = 0;
          answered_ = true;
          // During a read the sender is not known yet, so Identify() tells the event later.
          // Telling it here would report another speaker's answer as this one's.
          if (!reading_) {
            Tell({.kind = Presence::Event::Kind::kAnswered});
          }
        };
        return http;
      }()),
      client_(api::Client::Records::kFresh, http_),
      playback_(http_),
      volume_(http_),
      mute_(http_) {}

// A read error takes precedence over the status. A record that decoded without error but came with
// status 404 becomes "Bad HTTP return code 404".
quonkit::Error Session::AnsweredOk(quonkit::Error readErr) {
  if (readErr || lastStatus_ == 200) {
    return readErr;
  }
  quonkit::Error err("Bad HTTP return code " + std::to_string(lastStatus_));
  spdlog::error("{}", err.Text());
  return err;
}

void Session::Tell(const Presence::Event& event) {
  if (listener_) {
    listener_(event);
  }
}

quonkit::Error Session::Identify(const std::string& answeredBy) {
  // Every answer captured from real speakers names its speaker. One that names nobody is taken
  // for the speaker's own while no other speaker has answered at the address: refusing it would
  // silence a speaker whose firmware leaves the name out.
  if (answeredBy == deviceId_ || (answeredBy.empty() && trusted_)) {
    Tell({.kind = Presence::Event::Kind::kAnswered});
    return {};
  }
  // No event is told in this case: an unnamed answer neither confirms the speaker nor names
  // another, so the listener's view stays as it was.
  if (answeredBy.empty()) {
    return quonkit::Error("an answer without a device id at " + ip_ +
                          ", where another speaker answered, is not taken for speaker " +
                          deviceId_);
  }
  Tell({.kind = Presence::Event::Kind::kWrongIdentity, .other = answeredBy});
  return quonkit::Error("speaker " + answeredBy + " answered at " + ip_ + " in place of speaker " +
                        deviceId_);
}

// Clears answered_, runs the read, and lets the observer set the flag again if an answer came.
// Identity is checked before keep, so another speaker's record is never stored.
template <typename Record, typename Read, typename Keep>
quonkit::Result<Record> Session::ReadChecked(bool logged, Read read, const Keep& keep) {
  std::string answeredBy;
  reading_ = true;
  answered_ = false;
  quonkit::Result<Record> result = read(answeredBy);
  reading_ = false;
  // Without an answer, answeredBy is empty and Identify() could take that for the speaker's own
  // unnamed answer; the observer has already dealt with the silence.
  if (answered_) {
    if (quonkit::Error who = Identify(answeredBy); who) {
      // Nothing of another speaker's answer is kept or reported; the listener has logged it.
      return {Record{}, who};
    }
  }
  // Runs before the status check and also after a failed read, so keep has to cope with whatever
  // record the read left.
  keep(result.value);
  result.err = AnsweredOk(std::move(result.err));
  if (result.err && logged) {
    // A read that the service's own stop ended is no fault of the speaker's.
    spdlog::log(Stopping() ? spdlog::level::debug : spdlog::level::err, "{}", result.err.Text());
  }
  return result;
}

quonkit::Result<api::NowPlaying> Session::ReadNowPlaying(bool logged) {
  return ReadChecked<api::NowPlaying>(
      logged, [this](std::string& by) { return client_.GetNowPlaying(ip_, kPort, &by); },
      deps_.keepNowPlaying);
}

quonkit::Result<api::Volume> Session::ReadVolume(bool logged) {
  return ReadChecked<api::Volume>(
      logged, [this](std::string& by) { return client_.GetVolume(ip_, kPort, &by); },
      deps_.keepVolume);
}

// Like the other commands below, gives false both when the address is not trusted, in which case
// nothing is posted, and when the client reports no success; the error text is not passed on.
bool Session::PlaybackSet(const std::string& value) {
  return trusted_ && playback_.PlaybackSet(value, ip_, kPort).value;
}

bool Session::ModeSet(const std::map<std::string, bool>& modes) {
  return trusted_ && playback_.ModeSet(modes, ip_, kPort).value;
}

bool Session::WakeUp() {
  return trusted_ && playback_.WakeUp(ip_, kPort).value;
}

bool Session::VolumeSet(std::int64_t volume) {
  return trusted_ && volume_.VolumeSet(volume, ip_, kPort).value;
}

bool Session::MuteSet() {
  return trusted_ && mute_.MuteSet(ip_, kPort).value;
}

bool Session::Wait(std::chrono::milliseconds duration) {
  return deps_.sleeper.SleepOrStop(duration, stop_);
}

void Session::Reply(const quonkit::QuonMessage& request, std::string type, std::string valueType,
                    quonkit::QuonValue value) {
  // A named variable because Publish takes the address by non-const reference.
  quonkit::Address to = SpeakerAddress("evt", deviceId_);
  quonkit::QuonMessage msg =
      quonkit::NewMessage(std::move(type), "media_player", std::move(valueType), std::move(value),
                          std::nullopt, std::nullopt, &request);
  deps_.publish(to, msg);
}

}  // namespace vexo::speaker
