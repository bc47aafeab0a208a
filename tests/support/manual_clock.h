// A sleeper whose time moves only when the test says so: waits block until Advance reaches their
// end (or their stop token is requested), so a thread that waits minutes between steps can be
// walked through them in microseconds, one step at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "quonkit/sleeper.h"

namespace testsupport {

class ManualClock final : public quonkit::Sleeper {
 public:
  void SleepFor(std::chrono::milliseconds duration) override {
    (void)SleepOrStop(duration, std::stop_token());
  }

  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool SleepOrStop(std::chrono::milliseconds duration, std::stop_token stop) override {
    // Made before taking the lock: it runs at once when the stop is already requested.
    std::stop_callback woken(stop, [this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    const auto until = now_ + duration;
    auto done = [&] { return now_ >= until || stop.stop_requested(); };
    if (done()) {
      return !stop.stop_requested();
    }
    // Only a wait that really blocks counts: the sleeper has done all it could for now.
    ++blocked_;
    ++sleeping_;
    changed_.notify_all();
    changed_.wait(lock, done);
    --sleeping_;
    return !stop.stop_requested();
  }

  void Advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mu_);
    now_ += by;
    changed_.notify_all();
  }

  // How many waits have blocked so far.
  long Blocked() const {
    std::lock_guard lock(mu_);
    return blocked_;
  }

  // Waits (in real time, at most 10 s) until a wait that began after the `mark`-th one blocks:
  // the sleeping thread has then handled everything that woke it after `mark`, provided it was
  // blocked when the mark was taken.
  bool WaitForBlockedAfter(long mark) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return blocked_ > mark && sleeping_ > 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  long blocked_ = 0;
  int sleeping_ = 0;
};

}  // namespace testsupport
