#include "push/link_machine.h"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexo::push {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = LinkMachine::Clock;
using State = LinkMachine::State;
using Event = LinkMachine::Event;
using EK = Event::Kind;
using Action = LinkMachine::Action;
using AK = Action::Kind;
using Wait = Backoff::Wait;
using R = DisconnectReason;

const Clock::time_point kT0 = Clock::time_point{} + 1000h;

// The defaults: connect 10 s, ping 30 s, dead after 65 s, stall 10 s; back-off 1 s doubling.
LinkMachine Machine() {
  return LinkMachine(LinkTimes{}, BackoffOptions{}, /*reachable=*/true, kT0);
}

// A machine in `state` since kT0, on its first attempt (generation 1; 0 while waiting for it).
LinkMachine MachineIn(State state) {
  LinkMachine m = Machine();
  if (state == State::kWaiting) {
    return m;
  }
  (void)m.On({.kind = EK::kTimer}, kT0);
  if (state == State::kConnecting) {
    return m;
  }
  (void)m.On({.kind = EK::kConnected, .generation = 1}, kT0);
  if (state == State::kHandshaking) {
    return m;
  }
  (void)m.On({.kind = EK::kAnswered, .generation = 1}, kT0);
  return m;
}

Event Fail(std::uint64_t gen, R reason, std::string text, std::uint16_t code = 0) {
  return {.kind = EK::kFailed,
          .generation = gen,
          .reason = reason,
          .text = std::move(text),
          .closeCode = code};
}

Action Down(std::uint64_t gen, R reason, std::string text, bool wasOpen, milliseconds after,
            Wait wait = Wait::kOrdinary, bool first = false) {
  return {.kind = AK::kReportDown,
          .generation = gen,
          .reason = reason,
          .text = std::move(text),
          .wasOpen = wasOpen,
          .retry = {after, wait, first}};
}

Action Drop(std::uint64_t gen, std::uint16_t code = 0) {
  return {.kind = AK::kDrop, .generation = gen, .closeCode = code};
}

Action Do(AK kind, std::uint64_t gen, std::string text = {}) {
  return {.kind = kind, .generation = gen, .text = std::move(text)};
}

}  // namespace

void PrintTo(const Action& a, std::ostream* os) {
  *os << "{kind " << static_cast<int>(a.kind) << ", gen " << a.generation << ", reason "
      << DisconnectReasonText(a.reason) << ", \"" << a.text << "\", close " << a.closeCode
      << ", wasOpen " << a.wasOpen << ", retry " << a.retry.after.count() << " ms/"
      << static_cast<int>(a.retry.wait) << "/" << a.retry.firstOfRun << ", count " << a.count
      << "}";
}

namespace {

TEST(LinkMachine, EveryTransition) {
  struct Case {
    int line;
    State from;
    Event event;
    milliseconds elapsed;
    State to;
    std::vector<Action> actions;
  };
  const Case cases[] = {
      // Waiting for the first attempt, which is due at once.
      {__LINE__,
       State::kWaiting,
       {.kind = EK::kTimer},
       0s,
       State::kConnecting,
       {Do(AK::kConnect, 1)}},
      {__LINE__, State::kWaiting, {.kind = EK::kMessage, .text = "x"}, 0s, State::kWaiting, {}},
      {__LINE__, State::kWaiting, {.kind = EK::kReconnect, .text = "x"}, 0s, State::kWaiting, {}},
      {__LINE__,
       State::kWaiting,
       {.kind = EK::kMoved, .text = "address changed to 10.0.0.2"},
       0s,
       State::kConnecting,
       {Do(AK::kConnect, 1)}},

      // Connecting.
      {__LINE__,
       State::kConnecting,
       {.kind = EK::kConnected, .generation = 1},
       1s,
       State::kHandshaking,
       {Do(AK::kSendRequest, 1)}},
      {__LINE__,
       State::kConnecting,
       {.kind = EK::kConnected, .generation = 0},
       1s,
       State::kConnecting,
       {}},
      {__LINE__,
       State::kConnecting,
       Fail(1, R::kRefused, "connect: Connection refused"),
       1s,
       State::kWaiting,
       {Drop(1),
        Down(1, R::kRefused, "connect: Connection refused", false, 10min, Wait::kRefused, true)}},
      {__LINE__,
       State::kConnecting,
       Fail(1, R::kUnreachable, "connect: No route to host"),
       1s,
       State::kWaiting,
       {Drop(1), Down(1, R::kUnreachable, "connect: No route to host", false, 1s)}},
      {__LINE__,
       State::kConnecting,
       {.kind = EK::kTimer, .generation = 1},
       9999ms,
       State::kConnecting,
       {}},
      {__LINE__,
       State::kConnecting,
       {.kind = EK::kTimer, .generation = 1},
       10s,
       State::kWaiting,
       {Drop(1), Down(1, R::kTimedOut, "no connection within 10 s", false, 1s)}},
      {__LINE__,
       State::kConnecting,
       {.kind = EK::kMoved, .text = "address changed to 10.0.0.2"},
       1s,
       State::kConnecting,
       {Drop(1), Down(1, R::kClosedLocally, "address changed to 10.0.0.2", false, 0s),
        Do(AK::kConnect, 2)}},

      // Handshaking.
      {__LINE__,
       State::kHandshaking,
       {.kind = EK::kAnswered, .generation = 1},
       1s,
       State::kOpen,
       {Do(AK::kReportOpen, 1)}},
      {__LINE__,
       State::kHandshaking,
       {.kind = EK::kAnswered, .generation = 0},
       1s,
       State::kHandshaking,
       {}},
      {__LINE__,
       State::kHandshaking,
       {.kind = EK::kTimer, .generation = 1},
       10s,
       State::kWaiting,
       {Drop(1), Down(1, R::kTimedOut, "no handshake answer within 10 s", false, 1s)}},
      {__LINE__,
       State::kHandshaking,
       Fail(1, R::kRefused, "upgrade answered with status 404"),
       1s,
       State::kWaiting,
       {Drop(1), Down(1, R::kRefused, "upgrade answered with status 404", false, 10min,
                      Wait::kRefused, true)}},
      // No close frame before the upgrade: there is no WebSocket yet.
      {__LINE__,
       State::kHandshaking,
       Fail(1, R::kProtocolError, "wrong accept", 1002),
       1s,
       State::kWaiting,
       {Drop(1), Down(1, R::kProtocolError, "wrong accept", false, 1s, Wait::kBadInput, true)}},

      // Open.
      {__LINE__,
       State::kOpen,
       {.kind = EK::kMessage, .generation = 1, .text = "<updates/>"},
       1s,
       State::kOpen,
       {Do(AK::kReportText, 1, "<updates/>")}},
      // A frame of an earlier connection is never handed on.
      {__LINE__,
       State::kOpen,
       {.kind = EK::kMessage, .generation = 0, .text = "<updates/>"},
       1s,
       State::kOpen,
       {}},
      {__LINE__, State::kOpen, {.kind = EK::kHeard, .generation = 1}, 1s, State::kOpen, {}},
      {__LINE__, State::kOpen, {.kind = EK::kTimer, .generation = 1}, 29s, State::kOpen, {}},
      {__LINE__,
       State::kOpen,
       {.kind = EK::kTimer, .generation = 1},
       30s,
       State::kOpen,
       {Do(AK::kSendPing, 1)}},
      {__LINE__, State::kOpen, {.kind = EK::kTimer, .generation = 0}, 30s, State::kOpen, {}},
      {__LINE__,
       State::kOpen,
       {.kind = EK::kTimer, .generation = 1},
       65s,
       State::kWaiting,
       {Drop(1), Down(1, R::kTimedOut, "nothing heard for 65 s", true, 1s)}},
      {__LINE__,
       State::kOpen,
       {.kind = EK::kWrote, .generation = 1, .pending = 10, .progressed = true},
       1s,
       State::kOpen,
       {}},
      {__LINE__,
       State::kOpen,
       Fail(1, R::kProtocolError, "message larger than 65536 bytes", 1009),
       1s,
       State::kWaiting,
       {Drop(1, 1009), Down(1, R::kProtocolError, "message larger than 65536 bytes", true, 1s,
                            Wait::kBadInput, true)}},
      {__LINE__, State::kOpen, Fail(0, R::kProtocolError, "earlier", 1002), 1s, State::kOpen, {}},
      {__LINE__,
       State::kOpen,
       Fail(1, R::kClosedByPeer, "speaker closed the connection (code 1001)", 1001),
       1s,
       State::kWaiting,
       {Drop(1, 1001),
        Down(1, R::kClosedByPeer, "speaker closed the connection (code 1001)", true, 1s)}},
      {__LINE__,
       State::kOpen,
       Fail(1, R::kMisbehaving, "more than 65536 bytes waiting to be sent"),
       1s,
       State::kWaiting,
       {Drop(1), Down(1, R::kMisbehaving, "more than 65536 bytes waiting to be sent", true, 1s,
                      Wait::kBadInput, true)}},
      {__LINE__,
       State::kOpen,
       {.kind = EK::kReconnect, .generation = 1, .text = "not XML"},
       1s,
       State::kWaiting,
       {Drop(1, 1007), Down(1, R::kProtocolError, "not XML", true, 1s, Wait::kBadInput, true)}},
      {__LINE__,
       State::kOpen,
       {.kind = EK::kReconnect, .generation = 0, .text = "not XML"},
       1s,
       State::kWaiting,
       {Drop(1, 1007), Down(1, R::kProtocolError, "not XML", true, 1s, Wait::kBadInput, true)}},
      {__LINE__,
       State::kOpen,
       {.kind = EK::kReconnect, .generation = 2, .text = "not XML"},
       1s,
       State::kOpen,
       {}},
      {__LINE__,
       State::kOpen,
       {.kind = EK::kMoved, .text = "address changed to 10.0.0.2"},
       1s,
       State::kConnecting,
       {Drop(1), Down(1, R::kClosedLocally, "address changed to 10.0.0.2", true, 0s),
        Do(AK::kConnect, 2)}},
      {__LINE__, State::kOpen, {.kind = EK::kReachable, .reachable = false}, 1s, State::kOpen, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LinkMachine m = MachineIn(c.from);
    ASSERT_EQ(m.GetState(), c.from);
    EXPECT_EQ(m.On(c.event, kT0 + c.elapsed), c.actions);
    EXPECT_EQ(m.GetState(), c.to) << StateName(m.GetState());
  }
}

TEST(LinkMachine, OnlyWholeFramesKeepTheConnectionAlive) {
  LinkMachine m = MachineIn(State::kOpen);
  // A pong at 60 s: the next ping was due at 30 s, and death moves to 125 s.
  EXPECT_EQ(m.Deadline(), kT0 + 30s);
  EXPECT_EQ(m.On({.kind = EK::kTimer, .generation = 1}, kT0 + 30s),
            std::vector<Action>{Do(AK::kSendPing, 1)});
  EXPECT_TRUE(m.On({.kind = EK::kHeard, .generation = 1}, kT0 + 60s).empty());
  EXPECT_EQ(m.On({.kind = EK::kTimer, .generation = 1}, kT0 + 65s),
            std::vector<Action>{Do(AK::kSendPing, 1)});
  // Bytes that complete nothing produce no event at all, so nothing moves it further.
  EXPECT_EQ(m.Deadline(), kT0 + 95s);
  (void)m.On({.kind = EK::kTimer, .generation = 1}, kT0 + 95s);
  EXPECT_EQ(m.Deadline(), kT0 + 125s);
  EXPECT_EQ(
      m.On({.kind = EK::kTimer, .generation = 1}, kT0 + 125s),
      (std::vector<Action>{Drop(1), Down(1, R::kTimedOut, "nothing heard for 65 s", true, 1s)}));
}

TEST(LinkMachine, AWriteThatMakesNoProgressForTenSecondsClosesAsMisbehaving) {
  LinkMachine m = MachineIn(State::kOpen);
  EXPECT_TRUE(
      m.On({.kind = EK::kWrote, .generation = 1, .pending = 139, .progressed = true}, kT0).empty());
  EXPECT_EQ(m.Deadline(), kT0 + 10s);
  // Progress moves the bound; a write that takes nothing does not.
  (void)m.On({.kind = EK::kWrote, .generation = 1, .pending = 100, .progressed = true}, kT0 + 5s);
  (void)m.On({.kind = EK::kWrote, .generation = 1, .pending = 100, .progressed = false}, kT0 + 9s);
  EXPECT_TRUE(m.On({.kind = EK::kTimer, .generation = 1}, kT0 + 14s).empty());
  EXPECT_EQ(m.On({.kind = EK::kTimer, .generation = 1}, kT0 + 15s),
            (std::vector<Action>{Drop(1), Down(1, R::kMisbehaving, "speaker read nothing for 10 s",
                                               true, 1s, Wait::kBadInput, true)}));

  // Everything written: no bound at all.
  LinkMachine idle = MachineIn(State::kOpen);
  (void)idle.On({.kind = EK::kWrote, .generation = 1, .pending = 6, .progressed = false}, kT0);
  (void)idle.On({.kind = EK::kWrote, .generation = 1, .pending = 0, .progressed = true}, kT0 + 1s);
  EXPECT_EQ(idle.Deadline(), kT0 + 30s);
}

TEST(LinkMachine, EventsOfAnEarlierConnectionAreDropped) {
  LinkMachine m = MachineIn(State::kOpen);
  // The speaker drops the connection; the retry opens generation 2.
  (void)m.On(Fail(1, R::kClosedByPeer, "connection closed by the speaker"), kT0 + 1s);
  EXPECT_EQ(m.On({.kind = EK::kTimer, .generation = 1}, kT0 + 2s),
            std::vector<Action>{Do(AK::kConnect, 2)});
  (void)m.On({.kind = EK::kConnected, .generation = 2}, kT0 + 2s);
  (void)m.On({.kind = EK::kAnswered, .generation = 2}, kT0 + 2s);
  ASSERT_EQ(m.GetState(), State::kOpen);
  // The owner read the first connection's last message late and found it broken; its frames,
  // failures and timers come late too. None of it touches the second connection.
  for (const Event& stale : {
           Event{.kind = EK::kReconnect, .generation = 1, .text = "not XML"},
           Event{.kind = EK::kMessage, .generation = 1, .text = "<updates/>"},
           Fail(1, R::kProtocolError, "bad frame", 1002),
           Event{.kind = EK::kTimer, .generation = 1},
           Event{.kind = EK::kWrote, .generation = 1, .pending = 5},
       }) {
    EXPECT_TRUE(m.On(stale, kT0 + 3s).empty());
  }
  EXPECT_EQ(m.GetState(), State::kOpen);
  EXPECT_EQ(m.Deadline(), kT0 + 32s);
  EXPECT_EQ(m.On({.kind = EK::kReconnect, .generation = 2, .text = "not XML"}, kT0 + 4s),
            (std::vector<Action>{Drop(2, 1007), Down(2, R::kProtocolError, "not XML", true, 1s,
                                                     Wait::kBadInput, true)}));
}

TEST(LinkMachine, AHealthyConnectionEndsARunOfBadInputOnce) {
  LinkMachine m = MachineIn(State::kOpen);
  (void)m.On(Fail(1, R::kProtocolError, "bad frame", 1002), kT0);
  (void)m.On({.kind = EK::kTimer, .generation = 1}, kT0 + 1s);
  (void)m.On({.kind = EK::kConnected, .generation = 2}, kT0 + 1s);
  (void)m.On({.kind = EK::kAnswered, .generation = 2}, kT0 + 1s);
  EXPECT_EQ(m.On({.kind = EK::kTimer, .generation = 2}, kT0 + 31s),
            std::vector<Action>{Do(AK::kSendPing, 2)});
  (void)m.On({.kind = EK::kHeard, .generation = 2}, kT0 + 50s);
  EXPECT_EQ(m.Deadline(), kT0 + 61s);
  Action healthy{.kind = AK::kReportHealthy, .generation = 2, .count = 1};
  EXPECT_EQ(m.On({.kind = EK::kTimer, .generation = 2}, kT0 + 61s),
            (std::vector<Action>{healthy, Do(AK::kSendPing, 2)}));
  EXPECT_EQ(m.Deadline(), kT0 + 91s);
  // The next bad input is news again, with the shortest wait.
  EXPECT_EQ(m.On(Fail(2, R::kProtocolError, "bad frame", 1002), kT0 + 70s),
            (std::vector<Action>{Drop(2, 1002), Down(2, R::kProtocolError, "bad frame", true, 1s,
                                                     Wait::kBadInput, true)}));
}

TEST(LinkMachine, SpeakerAnsweringAgainCutsAnOrdinaryWaitShort) {
  LinkMachine m = LinkMachine(LinkTimes{}, BackoffOptions{}, /*reachable=*/false, kT0);
  (void)m.On({.kind = EK::kTimer}, kT0);
  Clock::time_point now = kT0;
  // 1, 2, 4, 8 and 16 s.
  for (int i = 0; i < 5; ++i) {
    (void)m.On(Fail(m.Generation(), R::kUnreachable, "no route"), now);
    now = m.Deadline();
    (void)m.On({.kind = EK::kTimer, .generation = m.Generation()}, now);
  }
  now += 1s;
  (void)m.On(Fail(m.Generation(), R::kUnreachable, "no route"), now);
  EXPECT_EQ(m.Deadline(), now + 32s);
  EXPECT_TRUE(m.On({.kind = EK::kReachable, .reachable = true}, now + 1s).empty());
  EXPECT_EQ(m.Deadline(), now + 1s);
  EXPECT_EQ(m.On({.kind = EK::kTimer, .generation = 6}, now + 1s),
            std::vector<Action>{Do(AK::kConnect, 7)});
}

}  // namespace
}  // namespace vexo::push
