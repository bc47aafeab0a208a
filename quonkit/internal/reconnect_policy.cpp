/*
 * Works out when the next scheduled attempt is due, counting from the failure and not from the
 * earlier due time.
 */
#include "quonkit/internal/reconnect_policy.h"

#include <algorithm>

namespace quonkit::internal {

void ReconnectPolicy::Schedule(Clock::time_point now, std::chrono::milliseconds first,
                               std::chrono::milliseconds max) {
  delay_ = first;
  max_ = max;
  next_ = now + first;
}

std::chrono::milliseconds ReconnectPolicy::AttemptFailed(Clock::time_point now) {
  // From 1 s the waits run 2, 4 and on to 512 s, then 600 s at a 10 min cap.
  delay_ = std::min(delay_ * 2, max_);
  next_ = now + delay_;
  return delay_;
}

}  // namespace quonkit::internal
