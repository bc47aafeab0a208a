// When the announcement listener opens its sockets again: one row per course of events.
#include "discovery/mdns/reopen_schedule.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace vexo::mdns {
namespace {

using namespace std::chrono_literals;
using Event = ReopenSchedule::Event;
using State = ReopenSchedule::State;
using Clock = ReopenSchedule::Clock;

struct Step {
  Clock::duration at;  // since the schedule began
  Event event;
};

TEST(ReopenSchedule, BacksOffFromOneSecondToFiveMinutesAndLinkEventsBringAttemptsForward) {
  struct Case {
    int line;
    std::vector<Step> steps;
    State state;
    Clock::duration nextAttempt;  // since the schedule began; checked while waiting
    Clock::duration delay;        // before the attempt after the next failure
  };
  const Case cases[] = {
      // First attempt at once.
      {__LINE__, {}, State::kWaiting, 0s, 1s},
      {__LINE__, {{0s, Event::kOpened}}, State::kListening, 0s, 1s},
      // Failures: 1 s, 2 s, 4 s ... up to 5 minutes.
      {__LINE__, {{0s, Event::kOpenFailed}}, State::kWaiting, 1s, 2s},
      {__LINE__,
       {{0s, Event::kOpenFailed}, {1s, Event::kOpenFailed}, {3s, Event::kOpenFailed}},
       State::kWaiting,
       7s,
       8s},
      {__LINE__,
       {{0s, Event::kOpenFailed},
        {1s, Event::kOpenFailed},
        {3s, Event::kOpenFailed},
        {7s, Event::kOpenFailed},
        {15s, Event::kOpenFailed},
        {31s, Event::kOpenFailed},
        {63s, Event::kOpenFailed},
        {127s, Event::kOpenFailed},
        {255s, Event::kOpenFailed},
        {511s, Event::kOpenFailed}},
       State::kWaiting,
       511s + 300s,
       300s},
      // A link event brings a far attempt to within a second; a near one stays.
      {__LINE__,
       {{0s, Event::kOpenFailed},
        {1s, Event::kOpenFailed},
        {3s, Event::kOpenFailed},
        {4s, Event::kLinksChanged}},
       State::kWaiting,
       5s,
       8s},
      {__LINE__,
       {{0s, Event::kOpenFailed}, {500ms, Event::kLinksChanged}},
       State::kWaiting,
       1s,
       2s},
      // A loss after a stable while: the first attempt after a second.
      {__LINE__,
       {{0s, Event::kOpenFailed},
        {1s, Event::kOpenFailed},
        {3s, Event::kOpened},
        {600s, Event::kLost}},
       State::kWaiting,
       601s,
       2s},
      // A loss right after opening goes on doubling: a flapping interface costs little.
      {__LINE__,
       {{0s, Event::kOpenFailed},
        {1s, Event::kOpenFailed},
        {3s, Event::kOpened},
        {4s, Event::kLost}},
       State::kWaiting,
       8s,
       8s},
      // Events that do not fit the state change nothing.
      {__LINE__, {{0s, Event::kOpened}, {1s, Event::kLinksChanged}}, State::kListening, 0s, 1s},
      {__LINE__, {{0s, Event::kOpened}, {1s, Event::kOpenFailed}}, State::kListening, 0s, 1s},
      {__LINE__, {{0s, Event::kOpenFailed}, {1s, Event::kLost}}, State::kWaiting, 1s, 2s},
  };
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ReopenSchedule schedule(t0);
    for (const Step& step : c.steps) {
      schedule.On(step.event, t0 + step.at);
    }
    EXPECT_EQ(schedule.Current(), c.state);
    if (c.state == State::kWaiting) {
      EXPECT_EQ(schedule.NextAttempt() - t0, c.nextAttempt);
    }
    EXPECT_EQ(schedule.Delay(), c.delay);
  }
}

}  // namespace
}  // namespace vexo::mdns
