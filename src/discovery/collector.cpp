#include "discovery/collector.h"

#include <condition_variable>
#include <mutex>

#include <spdlog/spdlog.h>

#include "discovery/mdns/resolver.h"
#include "model/save_shared.h"

namespace vexo::discovery {

Collector::Collector(utils::Guarded<model::States>& states, api::Client& client,
                     std::shared_ptr<EntryChannel> entries, std::function<void()> found)
    : states_(states),
      client_(client),
      entries_(std::move(entries)),
      found_(std::move(found)),
      thread_([this] { Run(); }) {}

void Collector::Wait() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Collector::Run() {
  while (auto entry = entries_->Receive()) {
    spdlog::info("{}", mdns::ToString(*entry));
    // Only IPv4 reaches the speakers' HTTP interface; the last address announced wins.
    std::string ip = entry->addrIPv4.empty() ? "" : entry->addrIPv4.back();
    auto [players, err] = client_.GetInfo(ip, entry->port);
    if (err) {
      spdlog::error("{}", err.Text());
    } else {
      // The client's list holds every description it has read; this entry's is the last.
      states_.With([&players](model::States& s) { s.Player.push_back(players.back()); });
      found_();
    }
    (void)model::SaveShared(states_);
  }
  spdlog::info("No more entries.");
}

quonkit::Error Discover(utils::Guarded<model::States>& states, api::Client& client,
                        std::chrono::milliseconds browseTime, std::stop_token stop,
                        std::function<void()> found) {
  // Without a multicast interface there is nothing to browse; a hub whose network comes up late
  // keeps the speakers it knew and runs on, rather than ending (and being restarted in a loop).
  auto [resolver, err] = mdns::Resolver::Create();
  if (err) {
    quonkit::Error failed("Failed to initialize resolver: " + err.Text());
    spdlog::error(failed.Text());
    return failed;
  }
  auto entries = std::make_shared<Collector::EntryChannel>(0);
  auto deadline = std::chrono::steady_clock::now() + browseTime;
  // The browse waits with its first entry until the collector takes it.
  if (auto browseErr = resolver->Browse(deadline, "._soundtouch._tcp", ".local", entries)) {
    quonkit::Error failed("Failed to browse: " + browseErr.Text());
    spdlog::error(failed.Text());
    return failed;
  }
  states.With([](model::States& s) { s.Player.clear(); });
  Collector collector(states, client, entries, std::move(found));
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  if (stop.stop_requested()) {
    // The resolver's destructor ends the browse and closes the channel.
    resolver.reset();
  }
  collector.Wait();
  return {};
}

}  // namespace vexo::discovery
