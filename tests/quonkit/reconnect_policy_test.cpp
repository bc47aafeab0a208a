/*
 * Checks the reconnect schedule by handing the policy made-up times, so minutes of waiting are
 * covered without any sleeping. The first test covers the squared sleeps between start attempts,
 * the second replays a table of events on a single policy object. Each row builds on the state the
 * rows before it left, so their order matters.
 */
#include "quonkit/internal/reconnect_policy.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quonkit::internal {
namespace {

using namespace std::chrono_literals;
using Clock = ReconnectPolicy::Clock;

TEST(ReconnectPolicy, StartSleepsNSquaredSecondsAfterEachOfItsNineAttempts) {
  ReconnectPolicy policy({});
  ASSERT_EQ(policy.StartAttempts(), 9);
  std::vector<std::chrono::seconds> sleeps;
  for (int n = 1; n <= policy.StartAttempts(); ++n) {
    sleeps.push_back(ReconnectPolicy::StartSleepAfter(n));
  }
  // The ninth attempt has a sleep after it too, so the nine add up to 285 s.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{1s, 4s, 9s, 16s, 25s, 36s, 49s, 64s, 81s}));
  EXPECT_EQ(ReconnectPolicy({.startFailRetryCount = 1}).StartAttempts(), 0);
  // Nothing is scheduled while Start makes the attempts.
  EXPECT_EQ(policy.NextAttempt(), std::nullopt);
}

// Each row is one event at `at` (seconds after t0) and the schedule after it.
TEST(ReconnectPolicy, DoublesTheWaitAfterEachFailureUpToTenMinutes) {
  enum class Event { kStartGaveUp, kLost, kFailed, kConnected };
  struct Row {
    int line;
    Event event;
    std::chrono::seconds at;
    std::optional<std::chrono::seconds> next;  // when the next attempt is due, from t0
  };
  // Waits count from the moment of the failure, not from when the attempt was due: the failure at
  // 100 s was due at 15 s, and its 16 s wait ends at 116 s. After the 512 s wait the next doubling
  // would be 1024 s, so the cap makes it 600 s (1500 to 2100).
  const Row rows[] = {
      // A loss: 1 s, doubling to 10 min.
      {__LINE__, Event::kLost, 0s, 1s},
      {__LINE__, Event::kFailed, 1s, 3s},
      {__LINE__, Event::kFailed, 3s, 7s},
      {__LINE__, Event::kFailed, 7s, 15s},
      {__LINE__, Event::kFailed, 100s, 116s},
      {__LINE__, Event::kFailed, 200s, 232s},
      {__LINE__, Event::kFailed, 300s, 364s},
      {__LINE__, Event::kFailed, 400s, 528s},
      {__LINE__, Event::kFailed, 600s, 856s},
      {__LINE__, Event::kFailed, 900s, 1412s},
      {__LINE__, Event::kFailed, 1500s, 2100s},
      {__LINE__, Event::kFailed, 2100s, 2700s},
      {__LINE__, Event::kConnected, 2200s, std::nullopt},
      // A new loss starts again from 1 s.
      {__LINE__, Event::kLost, 3000s, 3001s},
      {__LINE__, Event::kConnected, 3001s, std::nullopt},
      // Start gave up: 1 min, doubling to 10 min.
      {__LINE__, Event::kStartGaveUp, 4000s, 4060s},
      {__LINE__, Event::kFailed, 4060s, 4180s},
      {__LINE__, Event::kFailed, 4180s, 4420s},
      {__LINE__, Event::kFailed, 4420s, 4900s},
      {__LINE__, Event::kFailed, 4900s, 5500s},
      {__LINE__, Event::kFailed, 5500s, 6100s},
  };
  ReconnectPolicy policy({});
  const Clock::time_point t0 = Clock::now();
  for (const Row& r : rows) {
    // Names the table row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(r.line);
    const Clock::time_point now = t0 + r.at;
    switch (r.event) {
      case Event::kStartGaveUp:
        policy.StartGaveUp(now);
        break;
      case Event::kLost:
        policy.Lost(now);
        break;
      case Event::kFailed:
        // A kFailed row must lie at or after the previous row's due time and must have a `next`,
        // which is dereferenced below.
        ASSERT_TRUE(policy.Due(now));
        EXPECT_EQ(policy.AttemptFailed(now), *r.next - r.at);
        break;
      case Event::kConnected:
        policy.Clear();
        break;
    }
    if (!r.next) {
      EXPECT_EQ(policy.NextAttempt(), std::nullopt);
      EXPECT_FALSE(policy.Due(now + 24h));
      continue;
    }
    ASSERT_TRUE(policy.NextAttempt());
    EXPECT_EQ(*policy.NextAttempt() - t0, *r.next);
    // The due time itself counts as due; one millisecond earlier does not.
    EXPECT_FALSE(policy.Due(t0 + *r.next - 1ms));
    EXPECT_TRUE(policy.Due(t0 + *r.next));
  }
}

}  // namespace
}  // namespace quonkit::internal
