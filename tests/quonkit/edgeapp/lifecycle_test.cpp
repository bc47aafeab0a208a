/*
 * Exercises Lifecycle through its public calls: the initial states and their JSON form, the
 * setters, the named listener channels and the blocking WaitForState. A setter stores and logs its
 * value, and SetAppState also offers an event to the subscribed channels, which the tests read
 * back with ReceiveFor(0ms) because the event is already there when the setter returns. The tests
 * with blocked waiters run WaitForState on other threads and poll HasListener before they change a
 * state, so that the waiter wakes through an event instead of finding the wanted state already
 * set.
 */
#include "quonkit/edgeapp/lifecycle.h"

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quonkit/json_writer.h"
#include "tests/support/log_capture.h"

namespace quonkit::edgeapp {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::warn;

std::string ToJson(const JsonRecord& r) {
  JsonWriter w;
  r.WriteJson(w);
  return w.Take();
}

// Waits (without sleeping) until the waiter has stored its listener.
bool WaitForListener(const Lifecycle& lc, const std::string& name) {
  // The deadline only bounds a failing run: a waiter that never subscribes gives false here
  // instead of a hung test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!lc.HasListener(name)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

TEST(NewAppLifecycle, StartsWithTheInitialStatesWrittenInKeyOrder) {
  Lifecycle lc = NewAppLifecycle();
  EXPECT_EQ(lc.AppState(), "STARTING");
  EXPECT_EQ(ToJson(lc.GetAllStates()),
            R"({"app":"STARTING","connection":"NA","config":"NOT_CONFIGURED","auth":"NA",)"
            R"("last_error_text":"","last_error_code":""})");
}

// The whole text is compared, so the nesting of app_state and the key order inside it are fixed as
// well as the values.
TEST(ConfigReport, WritesStatusThenTheStates) {
  Lifecycle lc;
  lc.SetAppState("RUNNING", std::nullopt);
  ConfigReport report;
  report.OpStatus = "ok";
  report.AppState = lc.GetAllStates();
  EXPECT_EQ(ToJson(report),
            R"({"op_status":"ok","app_state":{"app":"RUNNING","connection":"NA",)"
            R"("config":"NOT_CONFIGURED","auth":"NA","last_error_text":"","last_error_code":""}})");
}

// Member pointers let one loop cover three setters that differ in the logged word and the field
// they fill. The app state is checked too, so a setter that wrote to it would show up.
TEST(LifecycleSetters, LogTheNewValueAndStoreIt) {
  struct Case {
    int line;
    void (Lifecycle::*set)(const State&);
    std::string logged;
    std::string AppStates::*field;
  };
  const std::vector<Case> cases = {
      {__LINE__, &Lifecycle::SetConnectionState, "<sysEvt> New CONNECTION state = CONNECTED",
       &AppStates::Connection},
      {__LINE__, &Lifecycle::SetConfigState, "<sysEvt> New CONFIG state = CONNECTED",
       &AppStates::Config},
      {__LINE__, &Lifecycle::SetAuthState, "<sysEvt> New AUTH state = CONNECTED", &AppStates::Auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture for each case keeps a line logged by an earlier setter from satisfying this
    // one.
    testsupport::LogCapture log;
    Lifecycle lc;
    auto listener = lc.Subscribe("ui", 5);
    (lc.*c.set)("CONNECTED");
    EXPECT_TRUE(log.Has(debug, c.logged)) << log.Dump();
    EXPECT_EQ(lc.GetAllStates().*c.field, "CONNECTED");
    EXPECT_EQ(lc.AppState(), "STARTING");
    // Only app-state changes are announced.
    EXPECT_EQ(listener->ReceiveFor(0ms), std::nullopt);
  }
}

// The second call repeats the value but passes no params, so its event must carry nullopt and not
// the map of the first one.
TEST(LifecycleSetAppState, AnnouncesEveryChangeEvenToTheSameValue) {
  testsupport::LogCapture log;
  Lifecycle lc;
  auto listener = lc.Subscribe("ui", 5);
  const std::map<std::string, std::string> params = {{"reason", "test"}};
  lc.SetAppState("RUNNING", params);
  lc.SetAppState("RUNNING", std::nullopt);

  auto first = listener->ReceiveFor(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "STATE");
  EXPECT_EQ(first->Name, "");
  EXPECT_EQ(first->State, "RUNNING");
  EXPECT_EQ(first->Info, "sys");
  EXPECT_EQ(first->Params, params);
  auto second = listener->ReceiveFor(0ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State, "RUNNING");
  EXPECT_EQ(second->Params, std::nullopt);
  EXPECT_EQ(log.Texts(debug), (std::vector<std::string>{"<sysEvt> New APP state = RUNNING",
                                                        "<sysEvt> New APP state = RUNNING"}));
}

TEST(LifecycleSetAppState, DropsTheEventForABusyListenerOnly) {
  testsupport::LogCapture log;
  Lifecycle lc;
  // S0 to S4 take all five places of this channel, so the next event finds it full.
  auto full = lc.Subscribe("full", 5);
  for (int i = 0; i < 5; ++i) {
    lc.SetAppState("S" + std::to_string(i), std::nullopt);
  }
  // Subscribed after the five changes, so its first event is RUNNING.
  auto other = lc.Subscribe("other", 5);
  // A rendezvous listener that is not receiving right now is busy as well.
  auto rendezvous = lc.Subscribe("rendezvous", 0);
  EXPECT_EQ(log.CountStartingWith(warn, "<sysEvt> State listener full"), 0);

  lc.SetAppState("RUNNING", std::nullopt);

  EXPECT_TRUE(log.Has(warn, "<sysEvt> State listener full is busy , event dropped")) << log.Dump();
  EXPECT_TRUE(log.Has(warn, "<sysEvt> State listener rendezvous is busy , event dropped"));
  // One warning each for full and rendezvous, and none for other, which had room.
  EXPECT_EQ(log.Texts(warn).size(), 2u);
  auto got = other->ReceiveFor(0ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, "RUNNING");
  // The full listener still holds the first five events, in order, and nothing else.
  for (int i = 0; i < 5; ++i) {
    auto evt = full->ReceiveFor(0ms);
    ASSERT_TRUE(evt);
    EXPECT_EQ(evt->State, "S" + std::to_string(i));
  }
  EXPECT_EQ(full->ReceiveFor(0ms), std::nullopt);
  // Dropped events do not hold back the state itself.
  EXPECT_EQ(lc.AppState(), "RUNNING");
}

TEST(LifecycleSubscribe, ReplacesByNameAndUnsubscribeLeavesTheChannelOpen) {
  Lifecycle lc;
  auto old = lc.Subscribe("ui", 5);
  // The same name again takes the place of the first channel, which gets no further events
  // although the test still holds it.
  auto replacement = lc.Subscribe("ui", 5);
  lc.SetAppState("RUNNING", std::nullopt);
  EXPECT_EQ(old->ReceiveFor(0ms), std::nullopt);
  EXPECT_TRUE(replacement->ReceiveFor(0ms));

  lc.Unsubscribe("ui");
  EXPECT_FALSE(lc.HasListener("ui"));
  lc.SetAppState("NOT_CONFIGURED", std::nullopt);
  EXPECT_EQ(replacement->ReceiveFor(0ms), std::nullopt);
  EXPECT_FALSE(replacement->Closed());
}

TEST(LifecycleWaitForState, ReturnsAtOnceForTheCurrentStateWithoutSubscribing) {
  testsupport::LogCapture log;
  Lifecycle lc;
  lc.SetAppState("RUNNING", std::nullopt);
  lc.WaitForState("main", "RUNNING");
  EXPECT_FALSE(lc.HasListener("main"));
  EXPECT_TRUE(log.Has(debug, "<sysEvt> Waiting for state = RUNNING , current state = RUNNING"))
      << log.Dump();
}

TEST(LifecycleWaitForState, WakesOnlyForTheWantedAppStateAndThenUnsubscribes) {
  testsupport::LogCapture log;
  Lifecycle lc;
  auto waiter = std::async(std::launch::async, [&] { lc.WaitForState("main", "RUNNING"); });
  ASSERT_TRUE(WaitForListener(lc, "main"));
  EXPECT_TRUE(log.Has(debug, "<sysEvt> Waiting for state = RUNNING , current state = STARTING"));

  // The other three states get the very word the waiter wants, which shows that it compares the
  // app state alone.
  lc.SetConnectionState("RUNNING");
  lc.SetConfigState("RUNNING");
  lc.SetAuthState("RUNNING");
  lc.SetAppState("NOT_CONFIGURED", std::nullopt);
  // A timeout is the wanted result here: 100 ms is the time a wrongly woken waiter has to finish.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(lc.HasListener("main"));

  lc.SetAppState("RUNNING", std::nullopt);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(lc.HasListener("main"));
}

TEST(LifecycleWaitForState, ManyWaitersAndSettersRaceWithoutLosingTheWantedState) {
  Lifecycle lc;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(
        std::launch::async, [&lc, i] { lc.WaitForState("w" + std::to_string(i), "RUNNING"); }));
  }
  // Reads while the setters write, so that a data race between them can show up, for instance
  // under a thread sanitizer.
  auto reader = std::async(std::launch::async, [&lc] {
    for (int i = 0; i < 200; ++i) {
      (void)lc.GetAllStates();
      (void)lc.AppState();
    }
  });
  // With all four listeners stored before RUNNING is set, each waiter has to be woken by the
  // event.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(WaitForListener(lc, "w" + std::to_string(i)));
  }
  // The last pass has i = 49, which is odd, so the connection state ends as CONNECTED, as expected
  // at the end of the test.
  for (int i = 0; i < 50; ++i) {
    lc.SetConnectionState(i % 2 ? "CONNECTED" : "DISCONNECTED");
    lc.SetConfigState("CONFIGURED");
  }
  lc.SetAppState("RUNNING", std::nullopt);
  for (auto& w : waiters) {
    EXPECT_EQ(w.wait_for(10s), std::future_status::ready);
  }
  reader.get();
  EXPECT_EQ(lc.GetAllStates().Connection, "CONNECTED");
}

}  // namespace
}  // namespace quonkit::edgeapp
