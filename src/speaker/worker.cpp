#include "speaker/worker.h"

#include <deque>
#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/media_commands.h"
#include "speaker/push_update.h"

namespace vexo::speaker {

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
  jobs_.emplace_front(MoveJob{std::move(ip)});
  wake_.notify_one();
}

bool Worker::Next(std::stop_token stop, Job& job) {
  std::unique_lock lock(mu_);
  if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) {
    return false;
  }
  job = std::move(jobs_.front());
  jobs_.pop_front();
  if (std::holds_alternative<PollJob>(job)) {
    pollQueued_ = false;
  } else if (std::holds_alternative<CommandJob>(job)) {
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
  while (Next(stop, job)) {
    if (auto* cmd = std::get_if<CommandJob>(&job)) {
      HandleMediaCommand(session, **cmd);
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
    } else {
      OnPush(session, channel, std::get<push::PushEvent>(job));
    }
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
      // The speaker sends nothing of its state on connect: read it, reporting what changed
      // while the channel was down.
      PollSpeaker(session);
      return;
    case push::PushEvent::Kind::kDisconnected:
      return;
    case push::PushEvent::Kind::kText:
      break;
  }
  auto [frame, err] = api::DecodePushFrame(event.text);
  if (err) {
    channel.Reconnect(err.Text());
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

}  // namespace vexo::speaker
