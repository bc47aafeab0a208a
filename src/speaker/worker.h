// One speaker's worker: a thread of its own that owns everything about the speaker (its address,
// its HTTP exchanges, its push channel, its queue of commands, its polling, whether it is where
// it was last seen, and the values last reported for it), so a speaker that stops answering
// holds up nobody but itself.
#pragma once

#include <chrono>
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
#include "speaker/presence.h"
#include "speaker/reporter.h"
#include "speaker/session.h"

namespace vexo::speaker {

struct WorkerOptions {
  // Commands waiting for the speaker; one more is dropped with an error line.
  std::size_t queueCapacity = 32;
  // Pushed updates waiting, by count and by bytes; beyond either they are dropped and the
  // speaker is read once instead (after the updates still waiting), so nothing is missed however
  // fast a speaker talks. Real frames are well under 1 KiB and come one per change: 64 of them
  // is a burst of changes while a command holds the worker; 256 KiB bounds what a speaker that
  // sends large frames faster than its slow HTTP side is read can make the adapter keep.
  std::size_t pushCapacity = 64;
  std::size_t pushBytes = 256 * 1024;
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

  // What the speaker list or the locator says, taking effect before the next queued job:
  // The list places the speaker at `ip` (a scan found it there). The same address again changes
  // nothing; a new one is taken as Found.
  void MoveTo(std::string ip);
  // The speaker answered GET /info at `ip` (found by a search, or followed after an
  // announcement): it is reached there from now on, its push channel reconnected there, its
  // state read again (reported only where it changed), and a command held for the search runs.
  void Found(std::string ip);
  // A search that looked for the speaker ended without finding it: the command held for it runs
  // once more where the speaker was last seen, or is dropped when another speaker answers there.
  void SearchEnded();
  // Speaker `by` answered GET /info at `ip`: when that is where this speaker is reached, it is
  // not there any more.
  void Displaced(std::string ip, std::string by);

 private:
  using Command = std::shared_ptr<const quonkit::QuonMessage>;
  struct PollJob {};
  // A held command released for its one more run.
  struct Retry {
    Command cmd;
  };
  // What the list or the locator said; runs before other jobs, also while a command is held.
  struct PresenceJob {
    enum class Kind { kFound, kSearchEnded, kDisplaced };
    Kind kind = Kind::kFound;
    std::string ip;
    std::string by;
  };
  using Job = std::variant<Command, Retry, PollJob, PresenceJob, push::PushEvent>;

  // Takes the next job, or false when the worker is ending. While a command is held only
  // presence jobs are taken.
  bool Next(std::stop_token stop, Job& job);
  void QueuePoll();                     // with mu_ held
  void QueuePresence(PresenceJob job);  // with mu_ held
  void Run(std::stop_token stop, std::string ip);
  void PollSpeaker(Session& session);
  push::PushConnection OpenPush(const std::string& ip);
  void OnPush(Session& session, push::PushConnection& channel, const push::PushEvent& event);
  void OnPresence(Session& session, push::PushConnection& channel, const PresenceJob& job);
  // Drops the pushed updates still queued (with mu_ held): they came from the address the
  // speaker has just left.
  void DropQueuedPushes();

  // Feeds the presence machine and performs what it decides (worker thread only, no lock held).
  Presence::Actions Apply(Session& session, const Presence::Event& event);
  // Runs a command as the speaker's presence allows: sent, checked first, held while the speaker
  // is looked for, or dropped. `retry`: a held command's one more run.
  void RunCommand(Session& session, const Command& cmd, bool retry);
  // Quick reads after a command that reached nobody, until the speaker answers (true) or counts
  // as lost (false).
  bool Probe(Session& session);

  const std::string deviceId_;
  const SessionDeps& deps_;
  const WorkerOptions options_;
  Reporter reporter_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  std::size_t commands_ = 0;
  // Pushed text updates queued, and their bytes.
  std::size_t pushes_ = 0;
  std::size_t pushBytes_ = 0;
  // Updates were dropped for a read since the worker last looked; the drops are logged once
  // until none was dropped for a minute.
  bool pushDropped_ = false;
  bool pushDropLogged_ = false;
  std::chrono::steady_clock::time_point lastPushDrop_{};
  bool pollQueued_ = false;
  // The address last given to the session.
  std::string ip_;

  // Worker thread only.
  Presence presence_;
  // A command that has not reached its speaker, waiting while the speaker is looked for (polls
  // and later commands wait behind it); released by the presence machine.
  Command held_;

  std::jthread thread_;
};

}  // namespace vexo::speaker
