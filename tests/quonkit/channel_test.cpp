#include "quonkit/channel.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quonkit {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedKeepsOrderAndRefusesWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.SendFor(2, 10ms));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.SendFor(3, 20ms));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
}

TEST(Channel, RendezvousSendNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(ch.SendFor(1, 20ms));

  auto received = std::async(std::launch::async, [&] { return ch.ReceiveFor(5s); });
  EXPECT_TRUE(ch.SendFor(7, 5s));
  EXPECT_EQ(received.get(), 7);
  // Nothing stays behind in a rendezvous channel.
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
}

TEST(Channel, CloseWakesReceiversAfterDrainingAndFailsSends) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(4));
  auto blockedSend = std::async(std::launch::async, [&] { return ch.Send(5); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  EXPECT_FALSE(blockedSend.get());
  EXPECT_EQ(ch.Receive(), 4);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.TrySend(6));
}

TEST(Channel, ManySendersAndReceiversLoseNothing) {
  for (std::size_t capacity : {0u, 3u}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    constexpr int kPerSender = 500;
    std::vector<std::jthread> senders;
    for (int s = 0; s < 3; ++s) {
      senders.emplace_back([&ch, s] {
        for (int i = 0; i < kPerSender; ++i) {
          ASSERT_TRUE(ch.Send(s * kPerSender + i));
        }
      });
    }
    std::vector<std::future<long>> sums;
    for (int r = 0; r < 2; ++r) {
      sums.push_back(std::async(std::launch::async, [&ch] {
        long sum = 0;
        // Receivers with very short time-outs race the senders; a value sent on the strength
        // of a receiver that then times out must still be taken by someone.
        for (;;) {
          if (auto v = ch.ReceiveFor(1ms)) {
            sum += *v;
          } else if (ch.Closed()) {
            return sum;
          }
        }
      }));
    }
    senders.clear();
    ch.Close();
    long total = sums[0].get() + sums[1].get();
    constexpr long n = 3 * kPerSender;
    EXPECT_EQ(total, n * (n - 1) / 2);
  }
}

}  // namespace
}  // namespace quonkit
