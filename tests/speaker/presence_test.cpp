// The presence machine on its own: every transition and what it asks its worker to do, one row
// each, with the time the push channel has been down as the clock the test sets.
#include "speaker/presence.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace vexo::speaker {

// Failures name the actions, not their bits.
void PrintTo(Presence::Actions actions, std::ostream* os) {
  *os << ActionNames(actions);
}
void PrintTo(Presence::State state, std::ostream* os) {
  *os << StateName(state);
}

namespace {

using namespace std::chrono_literals;
using S = Presence::State;
using K = Presence::Event::Kind;
using A = Presence::Action;
using Fate = Presence::CommandFate;

Presence::Event Ev(K kind) {
  return {.kind = kind};
}
Presence::Event NoAnswer(int inARow) {
  return {.kind = K::kNoAnswer, .inARow = inARow};
}
Presence::Event Wrong(std::string other) {
  return {.kind = K::kWrongIdentity, .other = std::move(other)};
}
Presence::Event PushDown(bool httpSilent) {
  return {.kind = K::kPushDown, .httpSilent = httpSilent};
}

constexpr std::optional<std::chrono::seconds> kUp = std::nullopt;

TEST(Presence, EveryTransition) {
  struct Case {
    int line;
    S from;
    Presence::Event event;
    // How long the push channel has been down when the event comes; kUp: it is up.
    std::optional<std::chrono::seconds> elapsed;
    S to;
    Presence::Actions actions;
  };
  const Case cases[] = {
      // An answer from the speaker itself; from a lost state it is not looked for any more and
      // the command held for it runs.
      {__LINE__, S::kAnswering, Ev(K::kAnswered), kUp, S::kAnswering, {}},
      {__LINE__, S::kDoubtful, Ev(K::kAnswered), kUp, S::kAnswering, {}},
      {__LINE__, S::kFoundElsewhere, Ev(K::kAnswered), kUp, S::kAnswering, {}},
      {__LINE__,
       S::kSearching,
       Ev(K::kAnswered),
       kUp,
       S::kAnswering,
       {A::kStopLooking, A::kReleaseHeld}},
      {__LINE__,
       S::kNotFound,
       Ev(K::kAnswered),
       kUp,
       S::kAnswering,
       {A::kStopLooking, A::kReleaseHeld}},
      {__LINE__,
       S::kDisplaced,
       Ev(K::kAnswered),
       kUp,
       S::kAnswering,
       {A::kStopLooking, A::kReleaseHeld}},
      {__LINE__,
       S::kDisplacedNotFound,
       Ev(K::kAnswered),
       kUp,
       S::kAnswering,
       {A::kStopLooking, A::kReleaseHeld}},

      // Three exchanges in a row without an answer, and it is looked for; once lost, more
      // silence changes nothing.
      {__LINE__, S::kAnswering, NoAnswer(1), kUp, S::kDoubtful, {}},
      {__LINE__, S::kFoundElsewhere, NoAnswer(1), kUp, S::kDoubtful, {}},
      {__LINE__, S::kDoubtful, NoAnswer(2), kUp, S::kDoubtful, {}},
      {__LINE__, S::kDoubtful, NoAnswer(3), kUp, S::kSearching, {A::kLookFor}},
      {__LINE__, S::kSearching, NoAnswer(4), kUp, S::kSearching, {}},
      {__LINE__, S::kNotFound, NoAnswer(9), kUp, S::kNotFound, {}},
      {__LINE__, S::kDisplaced, NoAnswer(1), kUp, S::kDisplaced, {}},
      {__LINE__, S::kDisplacedNotFound, NoAnswer(3), kUp, S::kDisplacedNotFound, {}},

      // Another speaker answers at its address: lost at once, warned once per episode.
      {__LINE__,
       S::kAnswering,
       Wrong("OTHER"),
       kUp,
       S::kDisplaced,
       {A::kWarnDisplaced, A::kLookFor}},
      {__LINE__,
       S::kDoubtful,
       Wrong("OTHER"),
       kUp,
       S::kDisplaced,
       {A::kWarnDisplaced, A::kLookFor}},
      {__LINE__,
       S::kFoundElsewhere,
       Wrong("OTHER"),
       kUp,
       S::kDisplaced,
       {A::kWarnDisplaced, A::kLookFor}},
      {__LINE__,
       S::kSearching,
       Wrong("OTHER"),
       kUp,
       S::kDisplaced,
       {A::kWarnDisplaced, A::kLookFor}},
      {__LINE__,
       S::kNotFound,
       Wrong("OTHER"),
       kUp,
       S::kDisplaced,
       {A::kWarnDisplaced, A::kLookFor}},
      {__LINE__, S::kDisplaced, Wrong("OTHER"), kUp, S::kDisplaced, {}},
      {__LINE__, S::kDisplacedNotFound, Wrong("THIRD"), kUp, S::kDisplacedNotFound, {}},

      // A push channel that drops casts doubt; down 30 s while HTTP is silent too, it is lost.
      {__LINE__, S::kAnswering, PushDown(false), kUp, S::kDoubtful, {}},
      {__LINE__, S::kFoundElsewhere, PushDown(false), kUp, S::kDoubtful, {}},
      {__LINE__, S::kDoubtful, PushDown(true), kUp, S::kDoubtful, {}},
      {__LINE__, S::kAnswering, PushDown(false), 40s, S::kAnswering, {}},
      {__LINE__, S::kDoubtful, PushDown(true), 29s, S::kDoubtful, {}},
      {__LINE__, S::kDoubtful, PushDown(true), 30s, S::kSearching, {A::kLookFor}},
      {__LINE__, S::kFoundElsewhere, PushDown(true), 31s, S::kSearching, {A::kLookFor}},
      {__LINE__, S::kDoubtful, PushDown(false), 60s, S::kDoubtful, {}},
      {__LINE__, S::kSearching, PushDown(true), 60s, S::kSearching, {}},
      {__LINE__, S::kDisplaced, PushDown(true), 60s, S::kDisplaced, {}},
      {__LINE__, S::kSearching, PushDown(true), kUp, S::kSearching, {}},
      {__LINE__, S::kNotFound, PushDown(true), 60s, S::kNotFound, {}},
      {__LINE__, S::kDisplacedNotFound, PushDown(false), kUp, S::kDisplacedNotFound, {}},

      // A push channel that connects says nothing of who answers there: no state changes.
      {__LINE__, S::kDoubtful, Ev(K::kPushUp), 40s, S::kDoubtful, {}},
      {__LINE__, S::kAnswering, Ev(K::kPushUp), kUp, S::kAnswering, {}},
      {__LINE__, S::kFoundElsewhere, Ev(K::kPushUp), 40s, S::kFoundElsewhere, {}},
      {__LINE__, S::kSearching, Ev(K::kPushUp), 40s, S::kSearching, {}},
      {__LINE__, S::kNotFound, Ev(K::kPushUp), 40s, S::kNotFound, {}},
      {__LINE__, S::kDisplaced, Ev(K::kPushUp), 40s, S::kDisplaced, {}},
      {__LINE__, S::kDisplacedNotFound, Ev(K::kPushUp), 40s, S::kDisplacedNotFound, {}},

      // The locator's answer to "look for it"; where it was not asked (or a search is already
      // under way), the answer changes nothing.
      {__LINE__, S::kSearching, Ev(K::kSearchRuns), kUp, S::kSearching, {}},
      {__LINE__, S::kNotFound, Ev(K::kSearchRuns), kUp, S::kSearching, {}},
      {__LINE__, S::kDisplacedNotFound, Ev(K::kSearchRuns), kUp, S::kDisplaced, {}},
      {__LINE__, S::kDisplaced, Ev(K::kSearchRuns), kUp, S::kDisplaced, {}},
      {__LINE__, S::kAnswering, Ev(K::kSearchRuns), kUp, S::kAnswering, {}},
      {__LINE__, S::kDoubtful, Ev(K::kSearchRuns), kUp, S::kDoubtful, {}},
      {__LINE__, S::kFoundElsewhere, Ev(K::kSearchRuns), kUp, S::kFoundElsewhere, {}},
      {__LINE__, S::kSearching, Ev(K::kSearchWaits), kUp, S::kNotFound, {}},
      {__LINE__, S::kDisplaced, Ev(K::kSearchWaits), kUp, S::kDisplacedNotFound, {}},
      {__LINE__, S::kNotFound, Ev(K::kSearchWaits), kUp, S::kNotFound, {}},
      {__LINE__, S::kDisplacedNotFound, Ev(K::kSearchWaits), kUp, S::kDisplacedNotFound, {}},
      {__LINE__, S::kAnswering, Ev(K::kSearchWaits), kUp, S::kAnswering, {}},
      {__LINE__, S::kDoubtful, Ev(K::kSearchWaits), kUp, S::kDoubtful, {}},
      {__LINE__, S::kFoundElsewhere, Ev(K::kSearchWaits), kUp, S::kFoundElsewhere, {}},

      // A search that missed it: the held command runs once more (and where another speaker
      // answers, is given up); a back-off browse ending, or one that ends after the speaker was
      // heard from, changes nothing.
      {__LINE__, S::kSearching, Ev(K::kSearchEnded), kUp, S::kNotFound, {A::kReleaseHeld}},
      {__LINE__, S::kDisplaced, Ev(K::kSearchEnded), kUp, S::kDisplacedNotFound, {A::kReleaseHeld}},
      {__LINE__, S::kNotFound, Ev(K::kSearchEnded), kUp, S::kNotFound, {}},
      {__LINE__, S::kDisplacedNotFound, Ev(K::kSearchEnded), kUp, S::kDisplacedNotFound, {}},
      {__LINE__, S::kAnswering, Ev(K::kSearchEnded), kUp, S::kAnswering, {}},
      {__LINE__, S::kDoubtful, Ev(K::kSearchEnded), kUp, S::kDoubtful, {}},
      {__LINE__, S::kFoundElsewhere, Ev(K::kSearchEnded), kUp, S::kFoundElsewhere, {}},

      // Confirmed where it is now: the search is over and the held command runs there.
      {__LINE__,
       S::kSearching,
       Ev(K::kFound),
       kUp,
       S::kFoundElsewhere,
       {A::kStopLooking, A::kReleaseHeld}},
      {__LINE__,
       S::kNotFound,
       Ev(K::kFound),
       kUp,
       S::kFoundElsewhere,
       {A::kStopLooking, A::kReleaseHeld}},
      {__LINE__,
       S::kDisplaced,
       Ev(K::kFound),
       kUp,
       S::kFoundElsewhere,
       {A::kStopLooking, A::kReleaseHeld}},
      {__LINE__,
       S::kDisplacedNotFound,
       Ev(K::kFound),
       kUp,
       S::kFoundElsewhere,
       {A::kStopLooking, A::kReleaseHeld}},
      {__LINE__, S::kAnswering, Ev(K::kFound), kUp, S::kFoundElsewhere, {}},
      {__LINE__, S::kDoubtful, Ev(K::kFound), kUp, S::kFoundElsewhere, {}},
      {__LINE__, S::kFoundElsewhere, Ev(K::kFound), kUp, S::kFoundElsewhere, {}},

      // A command that has not reached it: probe one that may have missed a beat, ask again
      // for one between searches, and leave one looked for to wait.
      {__LINE__, S::kAnswering, Ev(K::kUnreached), kUp, S::kAnswering, {A::kProbe}},
      {__LINE__, S::kDoubtful, Ev(K::kUnreached), kUp, S::kDoubtful, {A::kProbe}},
      {__LINE__, S::kFoundElsewhere, Ev(K::kUnreached), kUp, S::kFoundElsewhere, {A::kProbe}},
      {__LINE__, S::kNotFound, Ev(K::kUnreached), kUp, S::kNotFound, {A::kLookFor}},
      {__LINE__,
       S::kDisplacedNotFound,
       Ev(K::kUnreached),
       kUp,
       S::kDisplacedNotFound,
       {A::kLookFor}},
      {__LINE__, S::kSearching, Ev(K::kUnreached), kUp, S::kSearching, {}},
      {__LINE__, S::kDisplaced, Ev(K::kUnreached), kUp, S::kDisplaced, {}},
  };
  testsupport::ManualClock clock;
  std::set<std::pair<S, K>> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    covered.emplace(c.from, c.event.kind);
    const auto now = clock.Now();
    std::optional<Presence::Clock::time_point> downSince;
    if (c.elapsed) {
      downSince = now - *c.elapsed;
    }
    Presence presence(c.from, downSince);
    const Presence::Actions actions = presence.On(c.event, now);
    EXPECT_EQ(presence.Current(), c.to);
    EXPECT_EQ(actions, c.actions);
    if (c.event.kind == K::kWrongIdentity && actions.Has(A::kWarnDisplaced)) {
      EXPECT_EQ(presence.AnsweredBy(), c.event.other);
    }
    clock.Advance(1h);
  }
  // Every state meets every kind of event at least once: a new state or event needs its rows.
  constexpr std::size_t kStates = static_cast<std::size_t>(S::kFoundElsewhere) + 1;
  constexpr std::size_t kKinds = static_cast<std::size_t>(K::kUnreached) + 1;
  EXPECT_EQ(covered.size(), kStates * kKinds);
}

TEST(Presence, WhatACommandMayDoInEachState) {
  struct Case {
    int line;
    S state;
    Fate fate;
    bool trusted;  // posts may go to its address
  };
  const Case cases[] = {
      {__LINE__, S::kAnswering, Fate::kSend, true},
      {__LINE__, S::kFoundElsewhere, Fate::kSend, true},
      {__LINE__, S::kDoubtful, Fate::kCheckFirst, true},
      {__LINE__, S::kNotFound, Fate::kCheckFirst, true},
      {__LINE__, S::kSearching, Fate::kHold, true},
      {__LINE__, S::kDisplaced, Fate::kHold, false},
      {__LINE__, S::kDisplacedNotFound, Fate::kUnsendable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Presence presence(c.state);
    EXPECT_EQ(presence.ForCommand(), c.fate);
    EXPECT_EQ(presence.AddressTrusted(), c.trusted);
  }
}

TEST(Presence, TheSpeakerThatAnsweredInItsPlaceIsForgottenOnceItIsBack) {
  Presence presence;
  const auto now = Presence::Clock::now();
  (void)presence.On(Wrong("OTHER"), now);
  EXPECT_EQ(presence.AnsweredBy(), "OTHER");
  (void)presence.On(Ev(K::kFound), now);
  EXPECT_EQ(presence.AnsweredBy(), "");
}

}  // namespace
}  // namespace vexo::speaker
