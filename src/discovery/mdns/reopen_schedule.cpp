/*
 * Turns reported events and the caller's clock readings into a state and a next attempt time; it
 * opens nothing and runs no timer, so the caller must report each outcome through On().
 */
#include "discovery/mdns/reopen_schedule.h"

#include <algorithm>

namespace vexo::mdns {

ReopenSchedule::ReopenSchedule(Clock::time_point now, ReopenOptions options)
    : options_(options), next_(now), delay_(options.minDelay) {}

void ReopenSchedule::Backoff(Clock::time_point now) {
  next_ = now + delay_;
  delay_ = std::min(delay_ * 2, options_.maxDelay);
}

ReopenSchedule::State ReopenSchedule::On(Event event, Clock::time_point now) {
  switch (state_) {
    case State::kWaiting:
      switch (event) {
        case Event::kOpened:
          state_ = State::kListening;
          listeningSince_ = now;
          break;
        case Event::kOpenFailed:
          Backoff(now);
          break;
        case Event::kLinksChanged:
          // Taking the minimum can only bring an attempt forward: with minDelay at 1 s, 64 s left
          // become 1 s, while 0.3 s left stay.
          next_ = std::min(next_, now + options_.minDelay);
          break;
        case Event::kLost:
          break;
      }
      break;
    case State::kListening:
      switch (event) {
        case Event::kLost:
          state_ = State::kWaiting;
          // Must come before Backoff(), which uses delay_ before doubling it.
          if (now - listeningSince_ >= options_.stable) {
            delay_ = options_.minDelay;
          }
          Backoff(now);
          break;
        case Event::kOpened:
        case Event::kOpenFailed:
        case Event::kLinksChanged:
          break;
      }
      break;
  }
  return state_;
}

}  // namespace vexo::mdns
