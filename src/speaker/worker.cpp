#include "speaker/worker.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/media_commands.h"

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

void Worker::Run(std::stop_token stop, std::string ip) {
  Session session(deviceId_, std::move(ip), deps_, stop);
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) {
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (std::holds_alternative<PollJob>(job)) {
        pollQueued_ = false;
      } else if (!std::holds_alternative<MoveJob>(job)) {
        --commands_;
      }
    }
    if (auto* cmd = std::get_if<std::shared_ptr<const quonkit::QuonMessage>>(&job)) {
      HandleMediaCommand(session, **cmd);
    } else if (std::holds_alternative<PollJob>(job)) {
      PollSpeaker(session);
    } else {
      session.SetIp(std::get<MoveJob>(job).ip);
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
