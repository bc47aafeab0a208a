// One speaker's worker: a thread of its own that owns everything about the speaker (its address,
// its HTTP exchanges, its push channel, its queue of commands, its polling and the values last
// reported for it), so a speaker that stops answering holds up nobody but itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // The speaker is now reached at `ip`; takes effect before the next queued job, which is a
  // read of its state (reported only where it changed). The same address again changes nothing.
  void MoveTo(std::string ip);
  // The search for the speaker has ended, found or not: the command held while it was looked
  // for runs once more (after a move queued before). Nothing happens when no command is held.
  void SearchEnded();
  // The speaker is gone although no exchange failed yet: for its push connection, which could
  // not reconnect for 30 s. Tells the locator at once, as three exchanges without an answer
  // would; the next answer tells it the speaker is back.
  void ReportLost();

 private:
  using Command = std::shared_ptr<const quonkit::QuonMessage>;
  struct PollJob {};
  struct MoveJob {
    std::string ip;
  };
  using Job = std::variant<Command, PollJob, MoveJob, push::PushEvent>;

  // Takes the next job, or false when the worker is ending. `retry`: the job is a held command
  // released for its one more run.
  bool Next(std::stop_token stop, Job& job, bool& retry);
  void QueuePoll();  // with mu_ held
  void Run(std::stop_token stop, std::string ip);
  void PollSpeaker(Session& session);
  push::PushConnection OpenPush(const std::string& ip);
  void OnPush(Session& session, push::PushConnection& channel, const push::PushEvent& event);
  // A push channel that stays down while HTTP gets no answer either counts as a lost speaker.
  void OnPushDown(Session& session, push::DisconnectReason reason);

  // Following a speaker that changed address (only with a locator; worker thread only).
  // Runs a command; one that reached nobody is held while its speaker is looked for.
  void RunCommand(Session& session, const Command& cmd, bool retry);
  // Quick reads after a command that reached nobody, until the speaker answers (true) or counts
  // as lost (false).
  bool Probe(Session& session);
  // Tells the locator when the speaker stops answering and when it answers again.
  void Follow(Session& session);
  // While a command is held only moves run; true when one is waiting.
  bool HasMoveLocked() const;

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
  // A command that reached nobody, waiting while its speaker is looked for (polls and later
  // commands wait behind it); released by SearchEnded or by an answer after a move.
  Command held_;
  bool releaseHeld_ = false;

  // Set by ReportLost, taken by the worker thread.
  std::atomic<bool> lostReported_{false};
  // Worker thread only: Lost was told and no answer came since.
  bool lost_ = false;
  long answeredWhenLost_ = 0;
  long answeredAfterLastJob_ = 0;
  long answeredWhenHeld_ = 0;
  // Since when the push channel has been trying to reconnect.
  std::optional<std::chrono::steady_clock::time_point> pushDownSince_;

  std::jthread thread_;
};

}  // namespace vexo::speaker
