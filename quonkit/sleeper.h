// Time as a dependency: retry loops and waits take a Sleeper so that tests can run them
// without real delays. Production code passes RealSleeper.
#pragma once

#include <chrono>
#include <thread>

namespace quonkit {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for `duration` (a fake may return at once). Thread-safe.
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
  // Monotonic time, for deadlines and measuring waits.
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

class RealSleeper final : public Sleeper {
 public:
  void SleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace quonkit
