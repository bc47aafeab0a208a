// The push service against speakers that try to make the adapter hold more than its budgets:
// ping floods that are never read, bytes trickled into a frame that never ends, messages over
// the bound, answers that never drain. Memory is judged by what the service reports it holds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "push/frame.h"
#include "push/push_service.h"
#include "tests/push/event_log.h"
#include "tests/push/hostile_peer.h"
#include "tests/support/log_capture.h"

namespace vexo::push {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using spdlog::level::debug;
using spdlog::level::warn;

// Every buffer the service keeps for one connection is bounded by about twice the message bound
// (a frame in progress and a message in fragments) and the outbound bound; the reads of one
// wake-up add a little. Far below this, whatever a speaker sends.
constexpr std::size_t kHeldBound = 4 * 64 * 1024;

PushOptions Fast() {
  PushOptions o;
  o.initialBackoff = 50ms;
  o.maxBackoffReachable = 200ms;
  o.maxBackoffBadInput = 400ms;
  o.connectTimeout = 2s;
  o.pingInterval = 10s;
  o.deadAfter = 20s;
  return o;
}

// Pings with a 125-byte payload each, numbered, as the server sends them.
std::string Pings(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    std::string payload = std::to_string(i);
    payload.resize(125, '.');
    out += EncodeFrame(Opcode::kPing, payload);
  }
  return out;
}

class PushBudgetTest : public ::testing::Test {
 protected:
  PushConnection Open(PushService& service, int port) {
    auto [conn, err] = service.Open({"SPK1", "127.0.0.1", port}, events.Sink());
    EXPECT_FALSE(err) << err.Text();
    return std::move(conn);
  }

  std::string Prefix(int port) const {
    return "Push channel of SPK1 (127.0.0.1:" + std::to_string(port) + ") ";
  }

  // The first close as misbehaving and the one after its back-off, each for `detail`; `from`
  // ends past the second.
  void WaitForTwoMisbehavingCloses(const std::string& detail, std::size_t& from) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto down = events.WaitFor(Down(DisconnectReason::kMisbehaving), from, 30s);
      ASSERT_TRUE(down) << events.Dump();
      EXPECT_EQ(events.At(*down).event.detail, detail);
      from = *down + 1;
    }
  }

  testsupport::LogCapture logs;
  EventLog events;
};

TEST_F(PushBudgetTest, PingFloodThatIsNeverReadClosesAsMisbehavingWithinItsBudget) {
  std::atomic<int> flooded{0};
  // 16 MiB of pings, never reading a pong; the receive buffer is small so the pongs back up.
  HostilePeer peer(
      [&](int fd, std::stop_token stop) {
        const std::string block = Pings(0, 512);
        for (int i = 0; i < 16 * 1024 * 1024 / static_cast<int>(block.size()); ++i) {
          if (!HostilePeer::SendAll(fd, block, stop)) {
            break;
          }
          flooded += static_cast<int>(block.size());
        }
        HostilePeer::WaitForClientGone(fd, stop);
      },
      /*receiveBuffer=*/4096);
  PushOptions o = Fast();
  o.writeStall = 300ms;
  // Here the stall is what must close it, not the inbound budget.
  o.maxInboundBytes = 1024 * 1024 * 1024;
  PushService service(o);
  PushConnection conn = Open(service, peer.Port());

  auto down = events.WaitFor(Down(DisconnectReason::kMisbehaving), 0, 30s);
  ASSERT_TRUE(down) << events.Dump();
  EXPECT_EQ(events.At(*down).event.detail, "speaker read nothing for 300 ms");
  EXPECT_TRUE(logs.Has(warn, Prefix(peer.Port()) +
                                 "closed as misbehaving: speaker read nothing for 300 ms; "
                                 "retry in 50 ms"))
      << logs.Dump();
  EXPECT_GT(flooded.load(), 1024 * 1024) << "the flood never got going";
  EXPECT_LE(service.Buffers().peak, kHeldBound);
}

TEST_F(PushBudgetTest, OutboundBytesPastTheBudgetCloseAsMisbehavingOncePerRun) {
  // The speaker floods pings until the adapter's writes back up, then sits there reading
  // nothing while the adapter's own pings pile up behind the stuck pong.
  HostilePeer peer(
      [&](int fd, std::stop_token stop) {
        const std::string block = Pings(0, 512);
        for (int i = 0; i < 64; ++i) {
          if (!HostilePeer::SendAll(fd, block, stop)) {
            break;
          }
        }
        HostilePeer::WaitForClientGone(fd, stop);
      },
      /*receiveBuffer=*/4096);
  PushOptions o = Fast();
  o.pingInterval = 10ms;
  o.maxOutboundBytes = 200;
  o.writeStall = 60s;
  PushService service(o);
  PushConnection conn = Open(service, peer.Port());

  std::size_t from = 0;
  ASSERT_NO_FATAL_FAILURE(
      WaitForTwoMisbehavingCloses("more than 200 bytes waiting to be sent", from));
  EXPECT_EQ(logs.CountStartingWith(warn, Prefix(peer.Port()) + "closed as misbehaving"), 1)
      << logs.Dump();
  EXPECT_TRUE(logs.Has(debug, Prefix(peer.Port()) +
                                  "closed as misbehaving again: more than 200 bytes waiting to "
                                  "be sent; retry in 100 ms"))
      << logs.Dump();
  EXPECT_LE(service.Buffers().peak, kHeldBound);
}

TEST_F(PushBudgetTest, APeerSendingPastTheInboundBudgetClosesAsMisbehavingOncePerRun) {
  // Pings and messages as fast as the socket takes them, read or not: what the peer sends is
  // the flood, whatever it reads.
  HostilePeer peer([&](int fd, std::stop_token stop) {
    const std::string block = Pings(0, 64) + EncodeFrame(Opcode::kText, std::string(8 * 1024, 'x'));
    while (HostilePeer::SendAll(fd, block, stop)) {
    }
  });
  PushOptions o = Fast();
  o.maxInboundBytes = 256 * 1024;
  o.inboundWindow = 10s;
  PushService service(o);
  PushConnection conn = Open(service, peer.Port());

  std::size_t from = 0;
  ASSERT_NO_FATAL_FAILURE(
      WaitForTwoMisbehavingCloses("more than 262144 bytes received within 10 s", from));
  EXPECT_EQ(logs.CountStartingWith(warn, Prefix(peer.Port()) + "closed as misbehaving"), 1)
      << logs.Dump();
  EXPECT_TRUE(logs.Has(warn, Prefix(peer.Port()) +
                                 "closed as misbehaving: more than 262144 bytes received within "
                                 "10 s; retry in 50 ms"))
      << logs.Dump();
  // Only whole messages before the cut reached the owner: at most the budget's worth.
  int texts = 0;
  for (std::size_t i = 0; i < from; ++i) {
    texts += events.At(i).event.kind == Kind::kText;
  }
  EXPECT_LE(texts, 2 * (256 / 8 + 1));
  EXPECT_LE(service.Buffers().peak, kHeldBound);
}

TEST_F(PushBudgetTest, OnlyTheLatestPingIsAnswered) {
  std::promise<std::string> received;
  std::atomic<int> connections{0};
  // A thousand pings in one go, then the speaker reads what came back.
  HostilePeer peer([&](int fd, std::stop_token stop) {
    if (connections++ > 0 || !HostilePeer::SendAll(fd, Pings(0, 1000), stop)) {
      return;
    }
    std::string in;
    HostilePeer::ReadFor(fd, in, 1s, stop);
    received.set_value(in);
    HostilePeer::WaitForClientGone(fd, stop);
  });
  PushService service(Fast());
  PushConnection conn = Open(service, peer.Port());
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);

  FrameReader reader({/*peerMasks=*/true, kMaxMessageBytes});
  std::vector<FrameEvent> frames;
  ASSERT_FALSE(reader.Read(future.get(), frames));
  std::vector<int> answered;
  for (const FrameEvent& f : frames) {
    ASSERT_EQ(f.opcode, Opcode::kPong);
    answered.push_back(std::stoi(f.payload));
  }
  ASSERT_FALSE(answered.empty());
  // Pongs for pings the next read had already overtaken were replaced, not queued.
  EXPECT_LT(answered.size(), 1000u / 10) << answered.size();
  EXPECT_TRUE(std::is_sorted(answered.begin(), answered.end()));
  EXPECT_EQ(answered.back(), 999);
}

TEST_F(PushBudgetTest, BytesThatCompleteNoFrameDoNotKeepTheConnectionAlive) {
  // A frame header announcing 1000 bytes, then one byte every 20 ms: a peer that would hold
  // the connection (and its buffer) for ever if any byte counted as a sign of life.
  HostilePeer peer([&](int fd, std::stop_token stop) {
    if (!HostilePeer::SendAll(fd, std::string("\x81\x7e\x03\xe8", 4), stop)) {
      return;
    }
    for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) {
      if (!HostilePeer::SendAll(fd, "x", stop)) {
        return;
      }
      // The pace of the trickle; it ends early when the client is gone.
      pollfd p{fd, POLLRDHUP, 0};
      if (poll(&p, 1, 20) > 0) {
        return;
      }
    }
  });
  PushOptions o = Fast();
  o.pingInterval = 100ms;
  o.deadAfter = 400ms;
  PushService service(o);
  PushConnection conn = Open(service, peer.Port());
  auto up = events.WaitFor(Connected());
  ASSERT_TRUE(up);
  auto down = events.WaitFor(Down(DisconnectReason::kTimedOut), *up);
  ASSERT_TRUE(down) << events.Dump();
  EXPECT_EQ(events.At(*down).event.detail, "nothing heard for 400 ms");
}

TEST_F(PushBudgetTest, MessagesOverTheBoundCloseWith1009) {
  struct Case {
    int line;
    std::vector<std::size_t> fragments;  // sizes of the frames of one text message
    bool delivered;
  };
  const Case cases[] = {
      {__LINE__, {65536}, true},
      {__LINE__, {65537}, false},
      {__LINE__, {40000, 25536}, true},
      {__LINE__, {40000, 25537}, false},
      {__LINE__, {std::size_t{1} << 40}, false},  // only the header is ever sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::promise<std::string> answer;
    std::atomic<int> connections{0};
    HostilePeer peer([&](int fd, std::stop_token stop) {
      if (connections++ > 0) {
        HostilePeer::WaitForClientGone(fd, stop);
        return;
      }
      std::string frames;
      for (std::size_t i = 0; i < c.fragments.size(); ++i) {
        const bool last = i + 1 == c.fragments.size();
        const std::size_t n = c.fragments[i];
        std::string frame;
        frame += static_cast<char>((last ? 0x80 : 0x00) | (i == 0 ? 0x1 : 0x0));
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
          frame += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
        }
        frames += frame;
        if (n <= 1024 * 1024) {
          frames += std::string(n, 'm');
        }
      }
      HostilePeer::SendAll(fd, frames, stop);
      std::string in;
      HostilePeer::ReadFor(fd, in, 1s, stop);
      answer.set_value(in);
    });
    PushService service(Fast());
    EventLog log;
    auto [conn, err] = service.Open({"SPK1", "127.0.0.1", peer.Port()}, log.Sink());
    ASSERT_FALSE(err);
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    FrameReader reader({/*peerMasks=*/true, kMaxMessageBytes});
    std::vector<FrameEvent> frames;
    ASSERT_FALSE(reader.Read(future.get(), frames));
    bool closedTooBig = false;
    for (const FrameEvent& f : frames) {
      closedTooBig |= f.opcode == Opcode::kClose && f.closeCode == kCloseTooBig;
    }
    if (c.delivered) {
      std::size_t total = 0;
      for (std::size_t n : c.fragments) {
        total += n;
      }
      EXPECT_TRUE(log.WaitFor([&](const PushEvent& e) {
        return e.kind == Kind::kText && e.text.size() == total;
      })) << log.Dump();
      EXPECT_FALSE(closedTooBig);
    } else {
      auto down = log.WaitFor(Down(DisconnectReason::kProtocolError));
      ASSERT_TRUE(down) << log.Dump();
      EXPECT_EQ(log.At(*down).event.detail, "message larger than 65536 bytes");
      EXPECT_TRUE(closedTooBig);
    }
    EXPECT_LE(service.Buffers().peak, kHeldBound);
  }
}

TEST_F(PushBudgetTest, AFloodOfLargestMessagesStaysWithinItsBudget) {
  const std::string message = std::string(kMaxMessageBytes - 100, 'L') + "</updates>";
  constexpr int kCount = 200;
  HostilePeer peer([&](int fd, std::stop_token stop) {
    const std::string frame = EncodeFrame(Opcode::kText, message);
    for (int i = 0; i < kCount; ++i) {
      if (!HostilePeer::SendAll(fd, frame, stop)) {
        return;
      }
    }
    HostilePeer::WaitForClientGone(fd, stop);
  });
  PushOptions o = Fast();
  o.maxInboundBytes = 1024 * 1024 * 1024;  // every message is read, so its copies count
  PushService service(o);
  std::atomic<int> texts{0};
  std::promise<void> all;
  auto [conn, err] = service.Open({"SPK1", "127.0.0.1", peer.Port()}, [&](PushEvent e) {
    if (e.kind == Kind::kText && e.text.size() == message.size() && ++texts == kCount) {
      all.set_value();
    }
  });
  ASSERT_FALSE(err);
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready) << texts.load();
  EXPECT_LE(service.Buffers().peak, kHeldBound);
}

}  // namespace
}  // namespace vexo::push
