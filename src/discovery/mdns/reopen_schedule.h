// When the announcement listener opens its sockets (again). At first at once; after a failed
// attempt, or after its interfaces changed under it, with a delay of 1 s doubling up to 5 min. A
// change of the host's interfaces brings a waiting attempt forward, since it may be the one that
// makes an attempt succeed. A listener that was up for a while starts again from the shortest
// delay; one that fails again right after opening goes on doubling, so a flapping interface
// costs little.
#pragma once

#include <chrono>

namespace vexo::mdns {

struct ReopenOptions {
  std::chrono::steady_clock::duration minDelay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration maxDelay = std::chrono::minutes(5);
  // Listening at least this long before a loss starts the delays again from minDelay.
  std::chrono::steady_clock::duration stable = std::chrono::minutes(1);
};

class ReopenSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    kWaiting,    // no sockets; the next attempt is due at NextAttempt()
    kListening,  // sockets open
  };
  enum class Event {
    kOpened,        // an attempt succeeded
    kOpenFailed,    // an attempt failed
    kLost,          // the sockets were given up: an interface went away, came, or failed
    kLinksChanged,  // the host's interfaces or addresses changed
  };
  // Starts waiting, with the first attempt due at `now`.
  explicit ReopenSchedule(Clock::time_point now, ReopenOptions options = {});

  // The only place the state changes. Events that do not fit the state are ignored.
  State On(Event event, Clock::time_point now);

  State Current() const { return state_; }
  // When the next attempt is due; meaningful while waiting.
  Clock::time_point NextAttempt() const { return next_; }
  // The delay before the attempt after the next failure or loss.
  Clock::duration Delay() const { return delay_; }

 private:
  // Schedules the next attempt after the current delay and doubles it.
  void Backoff(Clock::time_point now);

  const ReopenOptions options_;
  State state_ = State::kWaiting;
  Clock::time_point next_;
  Clock::duration delay_;
  Clock::time_point listeningSince_{};
};

}  // namespace vexo::mdns
