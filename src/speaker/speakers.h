// The speakers the adapter serves, each by its own worker, keyed by device id. The speaker list
// decides which workers exist: discovery and scans reconcile it, the router hands each speaker
// command to its worker, and the polling tick asks every worker to read its speaker.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quonkit/message.h"
#include "speaker/records.h"
#include "speaker/session.h"
#include "speaker/worker.h"

namespace vexo::speaker {

// Thread-safe; no call waits for a speaker.
class Speakers {
 public:
  explicit Speakers(SessionDeps deps, WorkerOptions options = {});
  // Ends every worker.
  ~Speakers();
  Speakers(const Speakers&) = delete;
  Speakers& operator=(const Speakers&) = delete;

  // Starts a worker for every listed speaker that has none, and tells a known one where the list
  // says it is now (the first record of a device id counts). With `endUnlisted`, ends the
  // workers of speakers the list no longer holds.
  void Reconcile(const std::vector<api::Player>& players, bool endUnlisted);

  enum class Dispatched { kQueued, kUnknownSpeaker, kQueueFull };
  // Hands a media-player command to the worker of `deviceId`. A full queue is logged by the
  // worker; an unknown speaker is left to the caller.
  Dispatched Dispatch(const std::string& deviceId, std::shared_ptr<const quonkit::QuonMessage> cmd);

  // What the locator found, for the worker of `deviceId` (unknown ids are ignored): the speaker
  // answered GET /info at `ip` (Worker::Found); a search ended without it (Worker::SearchEnded);
  // speaker `by` answered GET /info at `ip` (Worker::Displaced).
  void Found(const std::string& deviceId, const std::string& ip);
  void SearchEnded(const std::string& deviceId);
  void Displaced(const std::string& deviceId, const std::string& ip, const std::string& by);

  // Every worker reads its speaker once more (unless a read is still waiting).
  void PollAll();
  // The next read of every speaker reports all its values.
  void RequestFullReport();

  std::vector<std::string> DeviceIds() const;

 private:
  std::vector<std::shared_ptr<Worker>> All() const;
  std::shared_ptr<Worker> Find(const std::string& deviceId) const;

  // Referenced by every worker, so declared before them.
  const SessionDeps deps_;
  const WorkerOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Worker>> workers_;
};

}  // namespace vexo::speaker
