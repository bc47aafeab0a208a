// The gate through which threads that outlive an object reach it.
#include "service/call_gate.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace vexo::service {
namespace {

using namespace std::chrono_literals;

struct Counter {
  std::atomic<int> calls{0};
};

TEST(CallGate, CallsOnlyWhileOpen) {
  Counter target;
  CallGate<Counter> gate;
  EXPECT_FALSE(gate.Call([](Counter& c) { ++c.calls; }));
  gate.Open(&target);
  EXPECT_TRUE(gate.Call([](Counter& c) { ++c.calls; }));
  gate.Close();
  EXPECT_FALSE(gate.Call([](Counter& c) { ++c.calls; }));
  EXPECT_EQ(target.calls, 1);
}

TEST(CallGate, CloseWaitsForACallInProgressSoTheTargetCanGoRightAfter) {
  auto target = std::make_unique<Counter>();
  CallGate<Counter> gate;
  gate.Open(target.get());
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::jthread caller([&] {
    gate.Call([&](Counter& c) {
      inside.set_value();
      released.wait();
      ++c.calls;  // uses the target after Close was asked for
    });
  });
  inside.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { gate.Close(); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(target->calls, 1);
  // Under ASan a call still running here would touch freed memory.
  target.reset();
}

TEST(CallGate, CallsFromSeveralThreadsRunSideBySide) {
  Counter target;
  CallGate<Counter> gate;
  gate.Open(&target);
  // Each call waits for the other to be inside too: serialised calls would never both enter.
  std::atomic<int> inside{0};
  auto call = [&] {
    bool sawOther = false;
    gate.Call([&](Counter& c) {
      ++inside;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (inside < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      sawOther = inside == 2;
      ++c.calls;
    });
    return sawOther;
  };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(target.calls, 2);
  gate.Close();
}

}  // namespace
}  // namespace vexo::service
