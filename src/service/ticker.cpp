/*
 * Runs the task on the calling thread against a fixed time grid, so its run time causes no drift.
 */
#include "service/ticker.h"

#include <condition_variable>
#include <mutex>

namespace vexo::service {

void RunEvery(std::stop_token stop, std::chrono::milliseconds period,
              const std::function<void()>& task) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    task();
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      // With a period of 100 and a first run ending at 350, next goes from 100 to 300: the task
      // reruns at once, then aims for 400.
      next += (now - next) / period * period;
      continue;
    }
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace vexo::service
