#include "speaker/worker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/media_commands.h"
#include "speaker/push_update.h"

namespace vexo::speaker {
namespace {

// Exchanges in a row without an answer after which a speaker counts as gone.
constexpr int kLostAfter = 3;
// The pause between the quick reads that tell a speaker that has gone from one that missed a beat.
constexpr auto kProbeGap = std::chrono::seconds(1);
// A push channel that cannot reconnect for this long, with no answer over HTTP either, means the
// speaker is gone.
constexpr auto kPushLostAfter = std::chrono::seconds(30);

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
  QueuePoll();
}

void Worker::QueuePoll() {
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

bool Worker::Next(std::stop_token stop, Job& job, bool& retry) {
  retry = false;
  std::unique_lock lock(mu_);
  auto ready = [this] { return held_ ? releaseHeld_ || HasMoveLocked() : !jobs_.empty(); };
  if (!wake_.wait(lock, stop, ready)) {
    return false;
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
    return true;
  }
  job = std::move(*next);
  jobs_.erase(next);
  if (std::holds_alternative<PollJob>(job)) {
    pollQueued_ = false;
  } else if (std::holds_alternative<Command>(job)) {
    --commands_;
  } else if (std::holds_alternative<push::PushEvent>(job)) {
    --pushes_;
  }
  return true;
}

void Worker::Run(std::stop_token stop, std::string ip) {
  Session session(deviceId_, ip, deps_, stop);
  // The push channel lives on this thread and ends with it, before the queue it feeds.
  push::PushConnection channel = OpenPush(ip);
  Job job;
  bool retry = false;
  while (Next(stop, job, retry)) {
    if (auto* cmd = std::get_if<Command>(&job)) {
      RunCommand(session, *cmd, retry);
    } else if (std::holds_alternative<PollJob>(job)) {
      PollSpeaker(session);
    } else if (auto* move = std::get_if<MoveJob>(&job)) {
      session.SetIp(move->ip);
      if (!channel) {
        channel = OpenPush(move->ip);
      } else if (quonkit::Error err = channel.SetAddress(move->ip); err) {
        spdlog::error("Push channel of speaker {} stays at its old address: {}", deviceId_,
                      err.Text());
      }
      // Whatever happened while it was away, the hub hears only what changed.
      PollSpeaker(session);
    } else {
      OnPush(session, channel, std::get<push::PushEvent>(job));
    }
    Follow(session);
    if (channel) {
      // The push channel's back-off follows what the HTTP exchanges say of the speaker.
      channel.SetSpeakerReachable(session.NoAnswerInARow() == 0);
    }
  }
}

push::PushConnection Worker::OpenPush(const std::string& ip) {
  if (deps_.push == nullptr || ip.empty()) {
    return {};
  }
  // Runs on the push service's thread: queue and return.
  auto sink = [this](push::PushEvent event) {
    std::lock_guard lock(mu_);
    if (pushes_ >= options_.pushCapacity) {
      // The read stands in for this update and the ones dropped after it, so it must run after
      // the older updates still queued: they would report their stale values over it.
      if (pollQueued_ && !std::holds_alternative<PollJob>(jobs_.back())) {
        std::erase_if(jobs_, [](const Job& j) { return std::holds_alternative<PollJob>(j); });
        pollQueued_ = false;
      }
      QueuePoll();
      return;
    }
    ++pushes_;
    jobs_.emplace_back(std::move(event));
    wake_.notify_one();
  };
  auto [channel, err] = deps_.push->Open({deviceId_, ip}, std::move(sink));
  if (err) {
    spdlog::error("No push channel for speaker {}: {}", deviceId_, err.Text());
  }
  return std::move(channel);
}

void Worker::OnPush(Session& session, push::PushConnection& channel, const push::PushEvent& event) {
  switch (event.kind) {
    case push::PushEvent::Kind::kConnected:
      pushDownSince_.reset();
      // The speaker sends nothing of its state on connect: read it, reporting what changed
      // while the channel was down.
      PollSpeaker(session);
      return;
    case push::PushEvent::Kind::kDisconnected:
      OnPushDown(session, event.reason);
      return;
    case push::PushEvent::Kind::kText:
      break;
  }
  auto [frame, err] = api::DecodePushFrame(event.text);
  if (err) {
    channel.Reconnect(err.Text(), event.generation);
    return;
  }
  if (!frame.deviceId.empty() && frame.deviceId != deviceId_) {
    // Another speaker answers at this address now: its state is not this speaker's.
    spdlog::warn("Push update from speaker {} on the channel of speaker {} ignored", frame.deviceId,
                 deviceId_);
    return;
  }
  for (const api::PushUpdate& update : frame.updates) {
    switch (update.kind) {
      case api::PushUpdate::Kind::kNowPlaying:
        deps_.keepNowPlaying(update.nowPlaying);
        reporter_.NowPlaying(update.nowPlaying);
        break;
      case api::PushUpdate::Kind::kVolume:
        deps_.keepVolume(update.volume);
        reporter_.Volume(update.volume);
        break;
      case api::PushUpdate::Kind::kEmptyVolume:
        if (auto volume = session.ReadVolume(false); !volume.err) {
          reporter_.Volume(volume.value);
        }
        break;
      case api::PushUpdate::Kind::kBanner:
      case api::PushUpdate::Kind::kIgnored:
        break;
    }
  }
}

void Worker::OnPushDown(Session& session, push::DisconnectReason reason) {
  // A speaker without a push channel, or one moved on purpose, is not missing.
  if (reason == push::DisconnectReason::kRefused ||
      reason == push::DisconnectReason::kClosedLocally) {
    pushDownSince_.reset();
    return;
  }
  const auto now = deps_.sleeper.Now();
  if (!pushDownSince_) {
    pushDownSince_ = now;
    return;
  }
  if (!lost_ && now - *pushDownSince_ >= kPushLostAfter && session.NoAnswerInARow() > 0) {
    ReportLost();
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
