// The speaker scan behind "cmd.system.sync": browses the network for speakers for a given time
// and appends each one it finds to the shared state record. The router only frames the command
// (empties the list, works out the time, answers); the browsing lives behind this interface.
#pragma once

#include <chrono>

namespace vexo::app {

class Scanner {
 public:
  virtual ~Scanner() = default;
  // Blocks for about `scanTime` (returns at once when it is zero or negative) while the found
  // speakers are appended to the state record's speaker list. Called from the router's task.
  virtual void Scan(std::chrono::seconds scanTime) = 0;
};

}  // namespace vexo::app
