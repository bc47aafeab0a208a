#include "push/backoff.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace vexo::push {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = Backoff::Clock;
using Wait = Backoff::Wait;
using R = DisconnectReason;

const Clock::time_point kT0{};

// One step of a back-off's life: a connection opens at `at`, or an attempt fails there.
struct Step {
  int line;
  bool opened;  // true: Opened(at); false: Failed(reason, at), expecting `retry`
  R reason;
  milliseconds at;
  Backoff::Retry retry;
};

Step Open(int line, milliseconds at) {
  return {line, true, R::kClosedByPeer, at, {}};
}
Step Fail(int line, R reason, milliseconds at, milliseconds after, Wait wait = Wait::kOrdinary,
          bool first = false) {
  return {line, false, reason, at, {after, wait, first}};
}

void Replay(Backoff& b, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    if (s.opened) {
      b.Opened(kT0 + s.at);
      continue;
    }
    EXPECT_EQ(b.Failed(s.reason, kT0 + s.at), s.retry);
  }
}

TEST(Backoff, OrdinaryFailuresDoubleUpToTheCapThatFitsReachability) {
  Backoff b;
  Replay(b, {
                Fail(__LINE__, R::kUnreachable, 0s, 1s),
                Fail(__LINE__, R::kTimedOut, 1s, 2s),
                Fail(__LINE__, R::kClosedByPeer, 3s, 4s),
                Fail(__LINE__, R::kUnreachable, 7s, 8s),
                Fail(__LINE__, R::kUnreachable, 15s, 8s),
            });
  // The speaker stopped answering HTTP too: the cap grows to a minute.
  EXPECT_FALSE(b.SetReachable(false));
  Replay(b, {
                Fail(__LINE__, R::kUnreachable, 23s, 32s),
                Fail(__LINE__, R::kUnreachable, 55s, 60s),
                // Refused while HTTP gets no answer either is an ordinary failure.
                Fail(__LINE__, R::kRefused, 115s, 60s),
            });
  // It answers again: the back-off starts over.
  EXPECT_TRUE(b.SetReachable(true));
  EXPECT_FALSE(b.SetReachable(true));
  Replay(b, {
                Fail(__LINE__, R::kUnreachable, 132s, 1s),
                Fail(__LINE__, R::kUnreachable, 133s, 2s),
                // A connection that opened and dropped at once does not start over: a peer that
                // accepts and closes is not reconnected every second.
                Open(__LINE__, 135s),
                Fail(__LINE__, R::kClosedByPeer, 136s, 4s),
                Open(__LINE__, 140s),
                Fail(__LINE__, R::kClosedByPeer, 141s, 8s),
                // One that stayed up a minute does.
                Open(__LINE__, 149s),
                Fail(__LINE__, R::kClosedByPeer, 209s, 1s),
                Fail(__LINE__, R::kTimedOut, 210s, 2s),
            });
}

TEST(Backoff, RefusalWhileReachableIsRetriedRarelyAndStartsOneRun) {
  Backoff b;
  Replay(b, {
                Fail(__LINE__, R::kRefused, 0s, 10min, Wait::kRefused, true),
                Fail(__LINE__, R::kRefused, 10min, 10min, Wait::kRefused, false),
                // Something else in between does not start a new run.
                Fail(__LINE__, R::kTimedOut, 20min, 1s),
                Fail(__LINE__, R::kRefused, 21min, 10min, Wait::kRefused, false),
            });
  // While a refusal is waited out, the speaker answering HTTP again changes nothing.
  EXPECT_FALSE(b.SetReachable(false));
  EXPECT_FALSE(b.SetReachable(true));
  // The channel came back: a later refusal is news again.
  Replay(b, {
                Open(__LINE__, 31min),
                Fail(__LINE__, R::kClosedByPeer, 40min, 1s),
                Fail(__LINE__, R::kRefused, 41min, 10min, Wait::kRefused, true),
            });
  b.Restart();
  Replay(b, {Fail(__LINE__, R::kRefused, 52min, 10min, Wait::kRefused, true)});
}

TEST(Backoff, BadInputDoublesToTenMinutesUntilAConnectionStaysHealthy) {
  Backoff b;
  std::vector<Step> steps;
  // A speaker that sends garbage as soon as it is connected: 1 s, 2 s, 4 s ... 512 s, 10 min.
  milliseconds t = 0s;
  milliseconds wait = 1s;
  for (int i = 0; i < 12; ++i) {
    steps.push_back(Open(__LINE__, t));
    steps.push_back(Fail(__LINE__, i % 2 == 0 ? R::kProtocolError : R::kMisbehaving, t + 1s,
                         std::min<milliseconds>(wait, 10min), Wait::kBadInput, i == 0));
    t += 1s + std::min<milliseconds>(wait, 10min);
    wait *= 2;
  }
  Replay(b, steps);
  // Ordinary failures and short connections in between do not end the run.
  Replay(b, {
                Fail(__LINE__, R::kUnreachable, t, 1s),
                Open(__LINE__, t + 1s),
                Fail(__LINE__, R::kClosedByPeer, t + 59s, 2s),
                Open(__LINE__, t + 60s),
                Fail(__LINE__, R::kProtocolError, t + 61s, 10min, Wait::kBadInput, false),
            });
  // No run is over while no connection is open.
  EXPECT_EQ(b.HealthyAt(), std::nullopt);
  // A connection that stays up a minute ends it, whether the timer said so or the end shows it.
  t += 20min;
  b.Opened(kT0 + t);
  EXPECT_EQ(b.HealthyAt(), kT0 + t + 60s);
  Replay(b, {
                Fail(__LINE__, R::kProtocolError, t + 60s, 1s, Wait::kBadInput, true),
                Open(__LINE__, t + 61s),
                Fail(__LINE__, R::kProtocolError, t + 62s, 2s, Wait::kBadInput, false),
                Open(__LINE__, t + 64s),
            });
  EXPECT_EQ(b.Healthy(), 2);
  EXPECT_EQ(b.HealthyAt(), std::nullopt);
  Replay(b, {Fail(__LINE__, R::kProtocolError, t + 65s, 1s, Wait::kBadInput, true)});
  // Waiting out bad input, the speaker answering HTTP again does not cut the wait short.
  EXPECT_FALSE(b.SetReachable(false));
  EXPECT_FALSE(b.SetReachable(true));
}

TEST(Backoff, MovingStartsEverythingOver) {
  Backoff b;
  Replay(b, {
                Fail(__LINE__, R::kUnreachable, 0s, 1s),
                Fail(__LINE__, R::kUnreachable, 1s, 2s),
                Open(__LINE__, 3s),
                Fail(__LINE__, R::kProtocolError, 4s, 1s, Wait::kBadInput, true),
                // Being moved is no failure: nothing to wait, nothing counted.
                Fail(__LINE__, R::kClosedLocally, 5s, 0s, Wait::kBadInput),
            });
  b.Restart();
  Replay(b, {
                Fail(__LINE__, R::kUnreachable, 6s, 1s),
                Open(__LINE__, 7s),
                Fail(__LINE__, R::kProtocolError, 8s, 1s, Wait::kBadInput, true),
            });
}

}  // namespace
}  // namespace vexo::push
