/*
 * Works out how long to wait before reconnecting, with separate counts for ordinary failures and
 * for bad input, while a refusal from a reachable host gets a fixed wait. The caller reports
 * Opened() and Failed() with its own clock readings; the time between them decides whether the
 * connection was healthy, which lets the counts start over. last_ keeps the kind of the latest
 * wait, which SetReachable() consults.
 */
#include "push/backoff.h"

#include <algorithm>
#include <utility>

namespace vexo::push {
namespace {

using std::chrono::milliseconds;

// Past this many doublings every wait is at its cap; the counters stop here so they cannot wrap.
constexpr int kMaxDoublings = 32;

// With a base of 1 s and a cap of 30 s, 4 doublings give 16 s and 5 give 30 s; the loop stops on
// reaching the cap, so a large count does not go on multiplying.
milliseconds Doubled(milliseconds base, int times, milliseconds cap) {
  milliseconds wait = base;
  for (int i = 0; i < times && wait < cap; ++i) {
    wait *= 2;
  }
  return std::min(wait, cap);
}

}  // namespace

Backoff::Backoff(BackoffOptions options, bool reachable)
    : options_(options), reachable_(reachable) {}

void Backoff::Opened(Clock::time_point now) {
  openedAt_ = now;
  refusing_ = false;
  last_ = Wait::kOrdinary;
}

Backoff::Retry Backoff::Failed(DisconnectReason reason, Clock::time_point now) {
  const bool wasHealthy = openedAt_.has_value() && now - *openedAt_ >= options_.healthyAfter;
  if (wasHealthy) {
    badInput_ = 0;
  }
  openedAt_.reset();
  switch (reason) {
    case DisconnectReason::kClosedLocally:
      return {milliseconds{0}, last_, false};
    case DisconnectReason::kProtocolError:
    case DisconnectReason::kMisbehaving: {
      // The count is raised first, hence the minus one below: the first bad input waits the
      // initial time, the second twice that. Only the first of a run returns true.
      badInput_ = std::min(badInput_ + 1, kMaxDoublings);
      last_ = Wait::kBadInput;
      return {Doubled(options_.initial, badInput_ - 1, options_.maxBadInput), last_,
              badInput_ == 1};
    }
    case DisconnectReason::kRefused:
      if (reachable_) {
        const bool first = !refusing_;
        refusing_ = true;
        last_ = Wait::kRefused;
        return {options_.refusedRetry, last_, first};
      }
      break;
    case DisconnectReason::kTimedOut:
    case DisconnectReason::kUnreachable:
    case DisconnectReason::kClosedByPeer:
      break;
  }
  // Only a connection that stayed up starts the ordinary back-off over: a peer that accepts and
  // drops at once would otherwise be reconnected, and read over HTTP, every second.
  if (wasHealthy) {
    failures_ = 0;
  }
  const milliseconds cap = reachable_ ? options_.maxReachable : options_.maxUnreachable;
  const milliseconds after = Doubled(options_.initial, failures_, cap);
  failures_ = std::min(failures_ + 1, kMaxDoublings);
  last_ = Wait::kOrdinary;
  return {after, last_, false};
}

std::optional<Backoff::Clock::time_point> Backoff::HealthyAt() const {
  if (!openedAt_ || badInput_ == 0) {
    return std::nullopt;
  }
  return *openedAt_ + options_.healthyAfter;
}

int Backoff::Healthy() {
  return std::exchange(badInput_, 0);
}

bool Backoff::SetReachable(bool reachable) {
  const bool cameBack = reachable && !reachable_;
  reachable_ = reachable;
  // The host's return does not shorten a wait that was set for bad input or a refusal.
  if (!cameBack || last_ != Wait::kOrdinary) {
    return false;
  }
  failures_ = 0;
  return true;
}

void Backoff::Restart() {
  failures_ = 0;
  badInput_ = 0;
  refusing_ = false;
  last_ = Wait::kOrdinary;
  openedAt_.reset();
}

}  // namespace vexo::push
