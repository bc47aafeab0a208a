// Time as a dependency: retry loops and waits take a Sleeper so that tests can run them
// without real delays. Production code passes RealSleeper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quonkit {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for `duration` (a fake may return at once). Thread-safe.
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
  // Monotonic time, for deadlines and measuring waits.
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Like SleepFor, but a stop request ends the wait at once. False when stopped.
  virtual bool SleepOrStop(std::chrono::milliseconds duration, std::stop_token stop) {
    if (!stop.stop_requested()) {
      SleepFor(duration);
    }
    return !stop.stop_requested();
  }
};

class RealSleeper final : public Sleeper {
 public:
  void SleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepOrStop(std::chrono::milliseconds duration, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace quonkit
