// When the transport connects again. Start sleeps n*n seconds after its failed attempt n; after
// a lost connection the next attempt waits 1 s, doubling after each failure up to 10 min; once
// Start has given up, attempts go on in the background every 1 min, doubling up to 10 min.
// Pure: the clock comes in as an argument, nothing here sleeps, locks or starts a thread.
#pragma once

#include <chrono>
#include <optional>

namespace quonkit::internal {

struct ReconnectDelays {
  // Start makes at most startFailRetryCount - 1 attempts.
  int startFailRetryCount = 10;
  std::chrono::milliseconds lostMin = std::chrono::seconds(1);
  std::chrono::milliseconds lostMax = std::chrono::minutes(10);
  std::chrono::milliseconds backgroundMin = std::chrono::minutes(1);
  std::chrono::milliseconds backgroundMax = std::chrono::minutes(10);
};

class ReconnectPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReconnectPolicy(ReconnectDelays delays) : delays_(delays) {}

  // Start's own attempts, numbered from 1: how many it makes, and its sleep after attempt n.
  int StartAttempts() const {
    return delays_.startFailRetryCount > 1 ? delays_.startFailRetryCount - 1 : 0;
  }
  static std::chrono::seconds StartSleepAfter(int attempt) {
    return std::chrono::seconds(attempt * attempt);
  }

  // The attempts nobody waits for. Each call replaces the schedule.
  // Start gave up: the first background attempt is due one backgroundMin from `now`.
  void StartGaveUp(Clock::time_point now) {
    Schedule(now, delays_.backgroundMin, delays_.backgroundMax);
  }
  // The connection was lost: the first reconnection is due one lostMin from `now`.
  void Lost(Clock::time_point now) { Schedule(now, delays_.lostMin, delays_.lostMax); }
  // A scheduled attempt failed at `now`: the next waits twice as long as the last, up to the
  // maximum of its kind. Returns that wait.
  std::chrono::milliseconds AttemptFailed(Clock::time_point now);
  // Connected, or stopped: nothing is due any more.
  void Clear() { next_.reset(); }

  // When the next scheduled attempt is due; none while Start makes the attempts, while
  // connected and before anything failed.
  std::optional<Clock::time_point> NextAttempt() const { return next_; }
  bool Due(Clock::time_point now) const { return next_ && now >= *next_; }

 private:
  void Schedule(Clock::time_point now, std::chrono::milliseconds first,
                std::chrono::milliseconds max);

  ReconnectDelays delays_;
  std::chrono::milliseconds delay_{0};
  std::chrono::milliseconds max_{0};
  std::optional<Clock::time_point> next_;
};

}  // namespace quonkit::internal
