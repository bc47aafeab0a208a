#include "speaker/worker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "speaker/media_commands.h"
#include "speaker/push_update.h"

namespace vexo::speaker {
namespace {

using Kind = Presence::Event::Kind;
using Fate = Presence::CommandFate;

// The pause between the quick reads that tell a speaker that has gone from one that missed a beat.
constexpr auto kProbeGap = std::chrono::seconds(1);
// A drop of pushed updates is logged once until none was dropped for this long.
constexpr auto kPushDropEpisode = std::chrono::minutes(1);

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

void Worker::QueuePresence(PresenceJob job) {
  auto isPresence = [](const Job& j) { return std::holds_alternative<PresenceJob>(j); };
  if (job.kind == PresenceJob::Kind::kFound) {
    // Only the latest address counts: an older one still waiting would run after it.
    std::erase_if(jobs_, [](const Job& j) {
      const auto* p = std::get_if<PresenceJob>(&j);
      return p != nullptr && p->kind == PresenceJob::Kind::kFound;
    });
  }
  // Before every other job, in the order they were told.
  jobs_.insert(std::find_if_not(jobs_.begin(), jobs_.end(), isPresence), std::move(job));
  wake_.notify_one();
}

void Worker::MoveTo(std::string ip) {
  std::lock_guard lock(mu_);
  if (ip == ip_) {
    return;
  }
  ip_ = ip;
  QueuePresence({PresenceJob::Kind::kFound, std::move(ip), {}});
}

void Worker::Found(std::string ip) {
  std::lock_guard lock(mu_);
  ip_ = ip;
  QueuePresence({PresenceJob::Kind::kFound, std::move(ip), {}});
}

void Worker::SearchEnded() {
  std::lock_guard lock(mu_);
  QueuePresence({PresenceJob::Kind::kSearchEnded, {}, {}});
}

void Worker::Displaced(std::string ip, std::string by) {
  std::lock_guard lock(mu_);
  QueuePresence({PresenceJob::Kind::kDisplaced, std::move(ip), std::move(by)});
}

bool Worker::Next(std::stop_token stop, Job& job) {
  bool logDrop = false;
  {
    std::unique_lock lock(mu_);
    auto isPresence = [](const Job& j) { return std::holds_alternative<PresenceJob>(j); };
    auto ready = [&] {
      return held_ ? std::any_of(jobs_.begin(), jobs_.end(), isPresence) : !jobs_.empty();
    };
    if (!wake_.wait(lock, stop, ready)) {
      return false;
    }
    // While a command is held, a read at the address the speaker left would only delay it.
    auto next = held_ ? std::find_if(jobs_.begin(), jobs_.end(), isPresence) : jobs_.begin();
    job = std::move(*next);
    jobs_.erase(next);
    if (std::holds_alternative<PollJob>(job)) {
      pollQueued_ = false;
    } else if (std::holds_alternative<Command>(job)) {
      --commands_;
    } else if (const auto* event = std::get_if<push::PushEvent>(&job);
               event != nullptr && event->kind == push::PushEvent::Kind::kText) {
      --pushes_;
      pushBytes_ -= event->text.size();
    }
    const auto now = deps_.sleeper.Now();
    if (pushDropped_) {
      pushDropped_ = false;
      lastPushDrop_ = now;
      logDrop = !pushDropLogged_;
      pushDropLogged_ = true;
    } else if (pushDropLogged_ && now - lastPushDrop_ >= kPushDropEpisode) {
      pushDropLogged_ = false;
    }
  }
  if (logDrop) {
    spdlog::warn(
        "Speaker {} pushes updates faster than they are handled: the ones beyond {} or {} KiB "
        "waiting are dropped and the speaker is read instead",
        deviceId_, options_.pushCapacity, options_.pushBytes / 1024);
  }
  return true;
}

void Worker::DropQueuedPushes() {
  std::erase_if(jobs_, [](const Job& j) { return std::holds_alternative<push::PushEvent>(j); });
  pushes_ = 0;
  pushBytes_ = 0;
}

void Worker::Run(std::stop_token stop, std::string ip) {
  Session session(deviceId_, ip, deps_, stop);
  session.SetListener([this, &session](const Presence::Event& e) { (void)Apply(session, e); });
  // The push channel lives on this thread and ends with it, before the queue it feeds.
  push::PushConnection channel = OpenPush(ip);
  Job job;
  while (Next(stop, job)) {
    if (auto* cmd = std::get_if<Command>(&job)) {
      RunCommand(session, *cmd, false);
    } else if (auto* retry = std::get_if<Retry>(&job)) {
      RunCommand(session, retry->cmd, true);
    } else if (std::holds_alternative<PollJob>(job)) {
      PollSpeaker(session);
    } else if (auto* presence = std::get_if<PresenceJob>(&job)) {
      OnPresence(session, channel, *presence);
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
    // Connection events are few (the channel's back-off paces them) and tell the presence
    // machine of the channel: never dropped, not counted.
    if (event.kind == push::PushEvent::Kind::kText) {
      const std::size_t bytes = event.text.size();
      if (pushes_ >= options_.pushCapacity || pushBytes_ + bytes > options_.pushBytes) {
        pushDropped_ = true;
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
      pushBytes_ += bytes;
    }
    jobs_.emplace_back(std::move(event));
    wake_.notify_one();
  };
  auto [channel, err] = deps_.push->Open({deviceId_, ip}, std::move(sink));
  if (err) {
    spdlog::error("No push channel for speaker {}: {}", deviceId_, err.Text());
  }
  return std::move(channel);
}

void Worker::OnPresence(Session& session, push::PushConnection& channel, const PresenceJob& job) {
  switch (job.kind) {
    case PresenceJob::Kind::kFound:
      session.SetIp(job.ip);
      // A new channel: once the old one is closed its sink is never called again, so every
      // update still queued came from where the speaker was, and none may count for it now.
      channel = {};
      {
        std::lock_guard lock(mu_);
        DropQueuedPushes();
      }
      channel = OpenPush(job.ip);
      (void)Apply(session, {.kind = Kind::kFound});
      // Whatever happened while it was away, the hub hears only what changed.
      PollSpeaker(session);
      return;
    case PresenceJob::Kind::kSearchEnded:
      (void)Apply(session, {.kind = Kind::kSearchEnded});
      return;
    case PresenceJob::Kind::kDisplaced:
      if (job.ip == session.Ip()) {
        (void)Apply(session, {.kind = Kind::kWrongIdentity, .other = job.by});
      }
      return;
  }
}

void Worker::OnPush(Session& session, push::PushConnection& channel, const push::PushEvent& event) {
  switch (event.kind) {
    case push::PushEvent::Kind::kConnected:
      (void)Apply(session, {.kind = Kind::kPushUp});
      // The speaker sends nothing of its state on connect: read it, reporting what changed
      // while the channel was down.
      PollSpeaker(session);
      return;
    case push::PushEvent::Kind::kDisconnected:
      // A speaker without a push channel, or one moved on purpose, is not missing.
      if (event.reason == push::DisconnectReason::kRefused ||
          event.reason == push::DisconnectReason::kClosedLocally) {
        (void)Apply(session, {.kind = Kind::kPushUp});
      } else {
        (void)Apply(session, {.kind = Kind::kPushDown, .httpSilent = session.NoAnswerInARow() > 0});
      }
      return;
    case push::PushEvent::Kind::kText:
      break;
  }
  auto [frame, err] = api::DecodePushFrame(event.text);
  if (err) {
    channel.Reconnect(err.Text(), event.generation);
    return;
  }
  std::string other;
  auto note = [&](const std::string& id) {
    if (!id.empty() && id != deviceId_ && other.empty()) {
      other = id;
    }
  };
  note(frame.deviceId);
  for (const api::PushUpdate& update : frame.updates) {
    note(update.deviceId);
  }
  if (!other.empty()) {
    (void)Apply(session, {.kind = Kind::kWrongIdentity, .other = other});
    return;
  }
  if (!presence_.AddressTrusted()) {
    // The channel is at an address where another speaker answered: a read tells first.
    return;
  }
  // A frame tells the speaker's state at one moment: of several updates of one kind the last
  // counts, and a frame costs at most one read, whatever it holds.
  const api::PushUpdate* nowPlaying = nullptr;
  const api::PushUpdate* volume = nullptr;
  for (const api::PushUpdate& update : frame.updates) {
    switch (update.kind) {
      case api::PushUpdate::Kind::kNowPlaying:
        nowPlaying = &update;
        break;
      case api::PushUpdate::Kind::kVolume:
      case api::PushUpdate::Kind::kEmptyVolume:
        volume = &update;
        break;
      case api::PushUpdate::Kind::kBanner:
      case api::PushUpdate::Kind::kIgnored:
        break;
    }
  }
  if (nowPlaying != nullptr) {
    deps_.keepNowPlaying(nowPlaying->nowPlaying);
    reporter_.NowPlaying(nowPlaying->nowPlaying);
  }
  if (volume == nullptr) {
    return;
  }
  if (volume->kind == api::PushUpdate::Kind::kVolume) {
    deps_.keepVolume(volume->volume);
    reporter_.Volume(volume->volume);
  } else if (auto read = session.ReadVolume(false); !read.err) {
    reporter_.Volume(read.value);
  }
}

void Worker::PollSpeaker(Session& session) {
  if (session.Ip().empty()) {
    spdlog::error("Speaker has no network address, not polled: {}", deviceId_);
    return;
  }
  // Where another speaker answers, its warning has said why nothing is read.
  auto nowPlaying = session.ReadNowPlaying(false);
  if (nowPlaying.err) {
    if (presence_.AddressTrusted()) {
      spdlog::error("Cant get states from device {}", session.Ip());
    }
    return;
  }
  reporter_.NowPlaying(nowPlaying.value);
  // A volume that could not be read reports nothing: a made-up 0 would move the hub's slider.
  auto volume = session.ReadVolume(false);
  if (volume.err) {
    if (presence_.AddressTrusted()) {
      spdlog::error("{}", volume.err.Text());
    }
    return;
  }
  reporter_.Volume(volume.value);
}

Presence::Actions Worker::Apply(Session& session, const Presence::Event& event) {
  const Presence::State before = presence_.Current();
  const Presence::Actions actions = presence_.On(event, deps_.sleeper.Now());
  session.SetAddressTrusted(presence_.AddressTrusted());
  if (presence_.Current() != before) {
    spdlog::debug("Speaker {} at {}: {} -> {}", deviceId_, session.Ip(), StateName(before),
                  StateName(presence_.Current()));
  }
  if (actions.Has(Presence::Action::kWarnDisplaced)) {
    spdlog::warn("Speaker {} is no longer at {}: speaker {} answers there", deviceId_, session.Ip(),
                 presence_.AnsweredBy());
  }
  if (actions.Has(Presence::Action::kStopLooking) && deps_.locator != nullptr) {
    deps_.locator->Answering(deviceId_);
  }
  if (actions.Has(Presence::Action::kLookFor)) {
    const bool searching = deps_.locator != nullptr &&
                           deps_.locator->Lost(deviceId_, session.Ip(), presence_.AnsweredBy());
    (void)Apply(session, {.kind = searching ? Kind::kSearchRuns : Kind::kSearchWaits});
  }
  if (actions.Has(Presence::Action::kReleaseHeld) && held_) {
    // Runs once more, before the commands queued behind it.
    std::lock_guard lock(mu_);
    jobs_.emplace_front(Retry{std::move(held_)});
    held_.reset();
    wake_.notify_one();
  }
  return actions;
}

void Worker::RunCommand(Session& session, const Command& cmd, bool retry) {
  Fate fate = presence_.ForCommand();
  if (fate == Fate::kCheckFirst) {
    // Whoever answers there now shows who it is before anything is posted.
    (void)session.ReadVolume(false);
    fate = presence_.ForCommand();
    if (fate == Fate::kCheckFirst) {
      fate = Fate::kUnsendable;
    }
  }
  if (fate == Fate::kSend) {
    const Session::Tally before = session.Counts();
    HandleMediaCommand(session, *cmd);
    // Done, unless not a byte of it reached the speaker (so running it again cannot repeat a
    // key press), or another speaker answered while it ran.
    if (session.Stopping() || (presence_.AddressTrusted() && !session.ReachedNobodySince(before))) {
      return;
    }
  }
  if (session.Stopping()) {
    return;
  }
  if (retry) {
    if (fate != Fate::kSend) {
      spdlog::error("Speaker {} not found: {} dropped", deviceId_, cmd->Type);
    }
    return;
  }
  // A speaker that only missed a beat gets it again at once; one that has gone gets it where it
  // is found.
  if (Apply(session, {.kind = Kind::kUnreached}).Has(Presence::Action::kProbe) && Probe(session)) {
    HandleMediaCommand(session, *cmd);
    return;
  }
  if (session.Stopping()) {
    return;
  }
  if (presence_.ForCommand() == Fate::kHold) {
    held_ = cmd;
    if (presence_.AddressTrusted()) {
      spdlog::info("Speaker {} does not answer: {} waits while it is looked for", deviceId_,
                   cmd->Type);
    } else {
      spdlog::info("Speaker {} is elsewhere: {} waits while it is looked for", deviceId_,
                   cmd->Type);
    }
    return;
  }
  spdlog::error("Speaker {} not found: {} dropped", deviceId_, cmd->Type);
}

bool Worker::Probe(Session& session) {
  // Bounded also when no exchange can be made at all.
  for (int i = 0; i < Presence::kLostAfter && !presence_.Lost(); ++i) {
    if (!session.Wait(kProbeGap)) {
      return false;
    }
    (void)session.ReadVolume(false);
    if (presence_.Current() == Presence::State::kAnswering) {
      return true;
    }
  }
  return false;
}

}  // namespace vexo::speaker
