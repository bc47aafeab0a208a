// A ticker: runs a task at once and then once per period until stopped. A tick that comes while
// the task still runs is kept (one at most), so a long run is followed by the next at once and
// the ticks missed meanwhile are not made up.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace vexo::service {

// Blocks the calling thread until `stop` is requested.
void RunEvery(std::stop_token stop, std::chrono::milliseconds period,
              const std::function<void()>& task);

}  // namespace vexo::service
