// The speaker scan behind "cmd.system.sync": browses the network for speakers for a given time
// and replaces the shared state record's speaker list with the ones it finds. The adapter
// commands only frame the command (work out the time, answer); the browsing lives behind this
// interface.
#pragma once

#include <chrono>

namespace vexo::app {

// How a scan ended.
enum class ScanEnd {
  kOver,     // the scan time is over, or no browse could run: the scan is answered
  kStopped,  // cut short by the service's stop: the list is as it was before the scan, and
             // nothing is answered or saved
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  // Blocks for about `scanTime` (returns at once when it is zero or negative). Once the browse
  // has started the speaker list is emptied and each speaker found is appended to it; when no
  // browse can run (no multicast interface), the list stays as it was and the reason is logged.
  // Called from the adapter commands' scan thread.
  [[nodiscard]] virtual ScanEnd Scan(std::chrono::seconds scanTime) = 0;
};

}  // namespace vexo::app
