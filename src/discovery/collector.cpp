#include "discovery/collector.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "discovery/mdns/resolver.h"
#include "model/save_shared.h"

namespace vexo::discovery {

Collector::Collector(utils::Guarded<model::States>& states, api::Client& client,
                     std::shared_ptr<EntryChannel> entries, std::stop_token stop,
                     std::function<void()> found)
    : states_(states),
      client_(client),
      entries_(std::move(entries)),
      stop_(std::move(stop)),
      found_(std::move(found)),
      thread_([this] { Run(); }) {}

void Collector::Wait() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Collector::Run() {
  while (auto entry = entries_->Receive()) {
    // The channel is drained to its close, so that the browse never waits on it.
    if (stop_.stop_requested()) {
      continue;
    }
    spdlog::info("{}", mdns::ToString(*entry));
    // Only IPv4 reaches the speakers' HTTP interface; the last address announced wins.
    std::string ip = entry->addrIPv4.empty() ? "" : entry->addrIPv4.back();
    auto [players, err] = client_.GetInfo(ip, entry->port);
    if (stop_.stop_requested()) {
      // The browse is cut short and its list put back: a save now would write the part found.
      if (err) {
        spdlog::debug("{}", err.Text());
      }
      continue;
    }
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

Discovery Discover(utils::Guarded<model::States>& states, api::Client& client,
                   std::chrono::milliseconds browseTime, std::stop_token stop,
                   std::function<void()> found) {
  // Without a multicast interface there is nothing to browse; a hub whose network comes up late
  // keeps the speakers it knew and runs on, rather than ending (and being restarted in a loop).
  auto [resolver, err] = mdns::Resolver::Create();
  if (err) {
    spdlog::error("Failed to initialize resolver: {}", err.Text());
    return Discovery::kNotBrowsed;
  }
  auto entries = std::make_shared<Collector::EntryChannel>(0);
  auto deadline = std::chrono::steady_clock::now() + browseTime;
  // The browse waits with its first entry until the collector takes it.
  if (auto browseErr = resolver->Browse(deadline, "._soundtouch._tcp", ".local", entries)) {
    spdlog::error("Failed to browse: {}", browseErr.Text());
    return Discovery::kNotBrowsed;
  }
  std::vector<api::Player> before =
      states.With([](model::States& s) { return std::exchange(s.Player, {}); });
  Collector collector(states, client, entries, stop, std::move(found));
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  if (stop.stop_requested()) {
    // The resolver's destructor ends the browse and closes the channel.
    resolver.reset();
  }
  collector.Wait();
  if (stop.stop_requested()) {
    states.With([&before](model::States& s) { s.Player = std::move(before); });
    return Discovery::kStopped;
  }
  return Discovery::kBrowsed;
}

}  // namespace vexo::discovery
