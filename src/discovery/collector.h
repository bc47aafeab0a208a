// Speaker discovery: an mDNS browse for "_soundtouch._tcp" for a given time, whose entries a
// collector thread turns into speaker records appended to the shared speaker list (saving the
// state file after each entry). Used at start-up and by the scan command; the service's stop
// cuts it short, and a browse cut short puts the list back and saves nothing more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "discovery/mdns/service_entry.h"
#include "model/states.h"
#include "quonkit/channel.h"
#include "speaker/client.h"
#include "utils/guarded.h"

namespace vexo::discovery {

// Takes browse entries until the channel closes: asks each speaker for its description and
// appends it to the speaker list. Runs on its own thread from construction.
class Collector {
 public:
  using EntryChannel = quonkit::Channel<mdns::ServiceEntry>;

  // `client` is used only by the collector's thread until Wait returns. `found` runs on that
  // thread after each speaker appended to the list. Once `stop` is requested, entries are
  // taken but not read, and a read that ends then (the client's own stop ends one in progress)
  // neither appends nor saves: the browse is being cut short.
  Collector(utils::Guarded<model::States>& states, api::Client& client,
            std::shared_ptr<EntryChannel> entries, std::stop_token stop,
            std::function<void()> found);
  // Joins (after the channel has been closed by the browse).
  ~Collector() = default;

  // Blocks until the channel is closed and the last entry is handled.
  void Wait();

 private:
  void Run();

  utils::Guarded<model::States>& states_;
  api::Client& client_;
  std::shared_ptr<EntryChannel> entries_;
  std::stop_token stop_;
  std::function<void()> found_;
  std::jthread thread_;
};

// How a discovery ended.
enum class Discovery {
  kBrowsed,     // for the whole browse time: the list holds the speakers that answered
  kNotBrowsed,  // no browse could run (logged): the list is as it was
  kStopped,     // cut short by the stop request: the list is back as it was before the browse
};

// One browse of `browseTime` with a collector, which replaces the speaker list with what it
// finds: the list is emptied once the browse has started. Waits the whole browse time (returns
// early only when `stop` is requested), then for the collector's last entry. `found` runs after
// each speaker appended to the list. When the mDNS resolver cannot be created (no multicast
// interface is up) or the browse cannot start, logs "Failed to initialize resolver: " or
// "Failed to browse: " with the reason at error level, leaves the list as it was and returns
// kNotBrowsed at once. When `stop` is requested before the end, the list is put back as it was
// before the browse, so that no later save writes the part found (the collector saved each
// speaker found before the stop, not after it), and it returns kStopped.
[[nodiscard]] Discovery Discover(utils::Guarded<model::States>& states, api::Client& client,
                                 std::chrono::milliseconds browseTime, std::stop_token stop,
                                 std::function<void()> found);

}  // namespace vexo::discovery
