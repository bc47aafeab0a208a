/*
 * Keeps one worker per device id in a map and passes calls on to it. Reconcile alone adds workers
 * to the map; Reconcile and the destructor take them out. The other methods copy shared pointers
 * out under the mutex and call the workers after releasing it, so the map's lock is never held
 * while a worker's own lock is taken by them.
 */
#include "speaker/speakers.h"

#include <set>
#include <utility>

#include "speaker/find_ip_from_id.h"

namespace vexo::speaker {

Speakers::Speakers(SessionDeps deps, WorkerOptions options)
    : deps_(std::move(deps)), options_(options) {}

Speakers::~Speakers() {
  // Destroyed after the inner scope has released the mutex, so the joins run without it, and while
  // deps_, which the workers refer to, still exists.
  std::map<std::string, std::shared_ptr<Worker>> ending;
  {
    std::lock_guard lock(mu_);
    ending.swap(workers_);
  }
}

void Speakers::Reconcile(const std::vector<api::Player>& players, bool endUnlisted) {
  // A set, so a device id listed twice is handled once.
  std::set<std::string> listed;
  for (const api::Player& p : players) {
    listed.insert(p.DeviceID);
  }
  // Workers are ended outside the lock: joining one waits for its command to stop.
  std::vector<std::shared_ptr<Worker>> ending;
  // Declared after `ending`, so it is destroyed first: the mutex is free by the time the workers
  // are released.
  std::lock_guard lock(mu_);
  for (const std::string& id : listed) {
    // A speaker without a network entry still gets its worker, which logs why it cannot read.
    std::string ip = handler::GetIPFromID(id, players).value;
    auto it = workers_.find(id);
    if (it == workers_.end()) {
      workers_.emplace(id, std::make_shared<Worker>(id, ip, deps_, options_));
    } else {
      it->second->MoveTo(std::move(ip));
    }
  }
  // With workers A and B and a list of B and C, C has been started above and A is ended here; an
  // empty list ends them all.
  if (endUnlisted) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (listed.contains(it->first)) {
        ++it;
        continue;
      }
      ending.push_back(std::move(it->second));
      it = workers_.erase(it);
    }
  }
}

// The returned copy keeps the worker alive even if Reconcile erases it meanwhile.
std::shared_ptr<Worker> Speakers::Find(const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  auto it = workers_.find(deviceId);
  return it == workers_.end() ? nullptr : it->second;
}

Speakers::Dispatched Speakers::Dispatch(const std::string& deviceId,
                                        std::shared_ptr<const quonkit::QuonMessage> cmd) {
  std::shared_ptr<Worker> worker = Find(deviceId);
  if (!worker) {
    return Dispatched::kUnknownSpeaker;
  }
  return worker->Submit(std::move(cmd)) ? Dispatched::kQueued : Dispatched::kQueueFull;
}

void Speakers::Found(const std::string& deviceId, const std::string& ip) {
  if (auto worker = Find(deviceId)) {
    worker->Found(ip);
  }
}

void Speakers::Displaced(const std::string& deviceId, const std::string& ip,
                         const std::string& by) {
  if (auto worker = Find(deviceId)) {
    worker->Displaced(ip, by);
  }
}

void Speakers::SearchEnded(const std::string& deviceId) {
  if (auto worker = Find(deviceId)) {
    worker->SearchEnded();
  }
}

// A snapshot in device id order; workers added later are not in it.
std::vector<std::shared_ptr<Worker>> Speakers::All() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Worker>> all;
  for (const auto& [id, worker] : workers_) {
    all.push_back(worker);
  }
  return all;
}

void Speakers::PollAll() {
  for (const auto& worker : All()) {
    worker->Poll();
  }
}

void Speakers::RequestFullReport() {
  for (const auto& worker : All()) {
    worker->RequestFullReport();
  }
}

std::vector<std::string> Speakers::DeviceIds() const {
  std::vector<std::string> ids;
  for (const auto& worker : All()) {
    ids.push_back(worker->DeviceId());
  }
  return ids;
}

}  // namespace vexo::speaker
