// One speaker's worker: a thread of its own that owns everything about the speaker (its address,
// its HTTP exchanges, its push channel, its queue of commands, its polling and the values last
// reported for it), so a speaker that stops answering holds up nobody but itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "quonkit/message.h"
#include "speaker/reporter.h"
#include "speaker/session.h"

namespace vexo::speaker {

struct WorkerOptions {
  // Commands waiting for the speaker; one more is dropped with an error line.
  std::size_t queueCapacity = 32;
  // Pushed updates waiting; when more arrive, they are dropped and the speaker is read instead,
  // so nothing is missed however fast a speaker talks.
  std::size_t pushCapacity = 64;
};

// Commands, pushed updates and polling reads run one at a time in arrival order on the worker's
// thread; a read waits behind the command in hand. All methods are thread-safe and never block
// on the speaker.
class Worker {
 public:
  // `deps` must outlive the worker. The thread starts at once.
  Worker(std::string deviceId, std::string ip, const SessionDeps& deps, WorkerOptions options = {});
  // Ends the command in hand at its next exchange or wait (within about 100 ms) and joins.
  ~Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const std::string& DeviceId() const { return deviceId_; }

  // Queues a media-player command. False, with an error line naming the speaker and the
  // command, when the queue is full.
  bool Submit(std::shared_ptr<const quonkit::QuonMessage> cmd);
  // Queues one polling read of now-playing and volume, unless one is waiting already.
  void Poll();
  // The next polling read reports every value, changed or not.
  void RequestFullReport() { reporter_.RequestAll(); }
  // The speaker is now reached at `ip`; takes effect before the next queued job. The same
  // address again changes nothing.
  void MoveTo(std::string ip);

 private:
  using CommandJob = std::shared_ptr<const quonkit::QuonMessage>;
  struct PollJob {};
  struct MoveJob {
    std::string ip;
  };
  using Job = std::variant<CommandJob, PollJob, MoveJob, push::PushEvent>;

  // Takes the next job, or false when the worker is ending.
  bool Next(std::stop_token stop, Job& job);
  void QueuePoll();  // with mu_ held
  void Run(std::stop_token stop, std::string ip);
  void PollSpeaker(Session& session);
  push::PushConnection OpenPush(const std::string& ip);
  void OnPush(Session& session, push::PushConnection& channel, const push::PushEvent& event);

  const std::string deviceId_;
  const SessionDeps& deps_;
  const WorkerOptions options_;
  Reporter reporter_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  std::size_t commands_ = 0;
  std::size_t pushes_ = 0;
  bool pollQueued_ = false;
  // The address last given to the session.
  std::string ip_;

  std::jthread thread_;
};

}  // namespace vexo::speaker
