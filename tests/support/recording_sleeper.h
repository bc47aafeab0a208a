// A sleeper for tests: records every wait it is asked for and returns at once, so command flows
// with seconds of waits run in milliseconds and tests can check the waits themselves. Its clock
// runs with the real one, plus whatever a test skips ahead with Advance.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "quonkit/sleeper.h"

namespace testsupport {

class RecordingSleeper final : public quonkit::Sleeper {
 public:
  void SleepFor(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mu_);
    waits_.push_back(duration);
  }
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() + skipped_;
  }
  void Advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mu_);
    skipped_ += by;
  }
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    waits_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  std::chrono::milliseconds skipped_{0};
};

}  // namespace testsupport
