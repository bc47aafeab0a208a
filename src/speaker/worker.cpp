#include "speaker/worker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/media_commands.h"

namespace vexo::speaker {
namespace {

// Exchanges in a row without an answer after which a speaker counts as gone.
constexpr int kLostAfter = 3;
// The pause between the quick reads that tell a speaker that has gone from one that missed a beat.
constexpr auto kProbeGap = std::chrono::seconds(1);

}  // namespace

Worker::Worker(std::string deviceId, std::string ip, const SessionDeps& deps, WorkerOptions options)
    : deviceId_(std::move(deviceId)),
      deps_(deps),
      options_(options),
      reporter_(deviceId_, deps.publish),
      ip_(ip),
      thread_([this, ip = std::move(ip)](std::stop_token stop) { Run(std::move(stop), ip); }) {}

bool Worker::Submit(std::shared_ptr<const quonkit::QuonMessage> cmd) {
  std::string type = cmd->Type;
  {
    std::lock_guard lock(mu_);
    if (commands_ < options_.queueCapacity) {
      jobs_.emplace_back(std::move(cmd));
      ++commands_;
      wake_.notify_one();
      return true;
    }
  }
  spdlog::error("Speaker {} is busy: {} dropped", deviceId_, type);
  return false;
}

void Worker::Poll() {
  std::lock_guard lock(mu_);
  if (!pollQueued_) {
    pollQueued_ = true;
    jobs_.emplace_back(PollJob{});
    wake_.notify_one();
  }
}

void Worker::MoveTo(std::string ip) {
  std::lock_guard lock(mu_);
  if (ip == ip_) {
    return;
  }
  ip_ = ip;
  // Only the latest address counts: a move still waiting would otherwise run after this one.
  std::erase_if(jobs_, [](const Job& j) { return std::holds_alternative<MoveJob>(j); });
  jobs_.emplace_front(MoveJob{std::move(ip)});
  wake_.notify_one();
}

void Worker::SearchEnded() {
  std::lock_guard lock(mu_);
  if (held_) {
    releaseHeld_ = true;
    wake_.notify_one();
  }
}

void Worker::ReportLost() {
  if (deps_.locator == nullptr) {
    return;
  }
  std::string ip;
  {
    std::lock_guard lock(mu_);
    ip = ip_;
  }
  lostReported_ = true;
  (void)deps_.locator->Lost(deviceId_, ip);
}

bool Worker::HasMoveLocked() const {
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [](const Job& j) { return std::holds_alternative<MoveJob>(j); });
}

void Worker::Run(std::stop_token stop, std::string ip) {
  Session session(deviceId_, std::move(ip), deps_, stop);
  while (true) {
    Job job;
    bool retry = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [this] { return held_ ? releaseHeld_ || HasMoveLocked() : !jobs_.empty(); };
      if (!wake_.wait(lock, stop, ready)) {
        return;
      }
      auto next = jobs_.begin();
      if (held_) {
        // A read at the address the speaker left would only delay its move.
        next = std::find_if(jobs_.begin(), jobs_.end(),
                            [](const Job& j) { return std::holds_alternative<MoveJob>(j); });
      }
      if (next == jobs_.end()) {
        // Released: the held command runs once more, before the commands queued behind it.
        job = std::move(held_);
        held_.reset();
        releaseHeld_ = false;
        retry = true;
      } else {
        job = std::move(*next);
        jobs_.erase(next);
        if (std::holds_alternative<PollJob>(job)) {
          pollQueued_ = false;
        } else if (std::holds_alternative<Command>(job)) {
          --commands_;
        }
      }
    }
    if (auto* cmd = std::get_if<Command>(&job)) {
      RunCommand(session, *cmd, retry);
    } else if (std::holds_alternative<PollJob>(job)) {
      PollSpeaker(session);
    } else {
      session.SetIp(std::get<MoveJob>(job).ip);
      // Whatever happened while it was away, the hub hears only what changed.
      PollSpeaker(session);
    }
    Follow(session);
  }
}

void Worker::PollSpeaker(Session& session) {
  if (session.Ip().empty()) {
    spdlog::error("Speaker has no network address, not polled: {}", deviceId_);
    return;
  }
  auto nowPlaying = session.ReadNowPlaying(false);
  if (nowPlaying.err) {
    spdlog::error("Cant get states from device {}", session.Ip());
    return;
  }
  reporter_.NowPlaying(nowPlaying.value);
  // A volume that could not be read reports nothing: a made-up 0 would move the hub's slider.
  auto volume = session.ReadVolume(false);
  if (volume.err) {
    spdlog::error("{}", volume.err.Text());
    return;
  }
  reporter_.Volume(volume.value);
}

void Worker::RunCommand(Session& session, const Command& cmd, bool retry) {
  const Session::Tally before = session.Counts();
  HandleMediaCommand(session, *cmd);
  if (retry || deps_.locator == nullptr || session.Stopping() ||
      !session.ReachedNobodySince(before)) {
    return;
  }
  // Not a byte of the command reached the speaker, so running it again cannot repeat a key
  // press. A speaker that only missed a beat gets it again at once; one that has gone gets it
  // where it is found.
  if (!lost_ && Probe(session)) {
    HandleMediaCommand(session, *cmd);
    return;
  }
  if (session.Stopping()) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    held_ = cmd;
    releaseHeld_ = false;
    answeredWhenHeld_ = session.Counts().answered;
  }
  if (!lost_) {
    lost_ = true;
    answeredWhenLost_ = session.Counts().answered;
  }
  if (deps_.locator->Lost(deviceId_, session.Ip())) {
    spdlog::info("Speaker {} does not answer: {} waits while it is looked for", deviceId_,
                 cmd->Type);
    return;
  }
  {
    std::lock_guard lock(mu_);
    held_.reset();
  }
  spdlog::error("Speaker {} not found: {} dropped", deviceId_, cmd->Type);
}

bool Worker::Probe(Session& session) {
  const long answered = session.Counts().answered;
  // Bounded also when no exchange can be made at all.
  for (int i = 0; i < kLostAfter && session.NoAnswerInARow() < kLostAfter; ++i) {
    if (!session.Wait(kProbeGap)) {
      return false;
    }
    (void)session.ReadVolume(false);
    if (session.Counts().answered > answered) {
      return true;
    }
  }
  return false;
}

void Worker::Follow(Session& session) {
  if (deps_.locator == nullptr) {
    return;
  }
  const long answered = session.Counts().answered;
  if (lostReported_.exchange(false) && !lost_) {
    // Reported from outside during this job or before it: its answers count already.
    lost_ = true;
    answeredWhenLost_ = answeredAfterLastJob_;
  }
  answeredAfterLastJob_ = answered;
  if (!lost_ && session.NoAnswerInARow() >= kLostAfter) {
    lost_ = true;
    answeredWhenLost_ = answered;
    (void)deps_.locator->Lost(deviceId_, session.Ip());
  } else if (lost_ && answered > answeredWhenLost_) {
    lost_ = false;
    deps_.locator->Answering(deviceId_);
  }
  std::lock_guard lock(mu_);
  if (held_ && answered > answeredWhenHeld_) {
    // It answers again (where it was, or at the address it was moved to).
    releaseHeld_ = true;
  }
}

}  // namespace vexo::speaker
