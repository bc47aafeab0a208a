// Speaker discovery: an mDNS browse for "_soundtouch._tcp" for a given time, whose entries a
// collector thread turns into speaker records appended to the shared speaker list (saving the
// state file after each entry). Used at start-up and by the scan command.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "discovery/mdns/service_entry.h"
#include "model/states.h"
#include "quonkit/channel.h"
#include "quonkit/error.h"
#include "speaker/client.h"
#include "utils/guarded.h"

namespace vexo::discovery {

// Takes browse entries until the channel closes: asks each speaker for its description and
// appends it to the speaker list. Runs on its own thread from construction.
class Collector {
 public:
  using EntryChannel = quonkit::Channel<mdns::ServiceEntry>;

  // `client` is used only by the collector's thread until Wait returns. `found` runs on that
  // thread after each speaker appended to the list.
  Collector(utils::Guarded<model::States>& states, api::Client& client,
            std::shared_ptr<EntryChannel> entries, std::function<void()> found);
  // Joins (after the channel has been closed by the browse).
  ~Collector() = default;

  // Blocks until the channel is closed and the last entry is handled.
  void Wait();

 private:
  void Run();

  utils::Guarded<model::States>& states_;
  api::Client& client_;
  std::shared_ptr<EntryChannel> entries_;
  std::function<void()> found_;
  std::jthread thread_;
};

// One browse of `browseTime` with a collector, which replaces the speaker list with what it
// finds: the list is emptied once the browse has started. Waits the whole browse time (returns
// early only when `stop` is requested), then for the collector's last entry. `found` runs after
// each speaker appended to the list. When the mDNS resolver cannot be created (no multicast
// interface is up) or the browse cannot start, logs "Failed to initialize resolver: " or
// "Failed to browse: " with the reason at error level, leaves the list as it was and returns
// that error at once.
[[nodiscard]] quonkit::Error Discover(utils::Guarded<model::States>& states, api::Client& client,
                                      std::chrono::milliseconds browseTime, std::stop_token stop,
                                      std::function<void()> found);

}  // namespace vexo::discovery
