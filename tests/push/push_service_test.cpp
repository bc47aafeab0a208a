/*
 * Drives a real push service over loopback sockets and checks what an owner would see: the events
 * given to a sink, their order and spacing, and the log lines. The fixture starts a speaker
 * simulator with its push port on. A test opens a connection to it, provokes something on the
 * speaker's side, then waits in the event log from the index where the last step left off. Peers
 * the simulator does not play are a listener that stays silent or a server with a canned answer.
 * Waits are shortened, and lower bounds on them allow for a small skew.
 */
#include "push/push_service.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "push/frame.h"
#include "tests/push/event_log.h"
#include "tests/speaker/raw_server.h"
#include "tests/support/log_capture.h"
#include "tools/speaker-sim/speaker_sim.h"

namespace vexo::push {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// The service reads its clock before it logs and calls the sink, and the sink stamps events on
// arrival, so two stamps can be closer than the wait between them by this much.
constexpr auto kSkew = 25ms;

// Time from `a` to `b`, negative if they are swapped. The cast cuts off fractions of a
// millisecond, so a wait of 49.9 ms reads as 49; comparisons against a lower bound subtract kSkew,
// which covers that as well.
milliseconds Between(const Seen& a, const Seen& b) {
  return std::chrono::duration_cast<milliseconds>(b.at - a.at);
}

// Short waits whose caps tell the cases apart: doubling from 50 ms stops at 200 for a reachable
// speaker and at 400 for an unreachable one or for bad input, while a refusal by a reachable
// speaker waits 600, longer than any of them. Keep refusedRetry the largest, since tests take a
// gap below or above 600 ms as proof of which rule applied. Pings every 10 s stay out of the way
// of tests that are not about them.
PushOptions Fast() {
  PushOptions o;
  o.initialBackoff = 50ms;
  o.maxBackoffReachable = 200ms;
  o.maxBackoffUnreachable = 400ms;
  o.refusedRetry = 600ms;
  o.maxBackoffBadInput = 400ms;
  o.connectTimeout = 500ms;
  o.pingInterval = 10s;
  o.deadAfter = 20s;
  return o;
}

// A loopback socket that listens but never accepts: the kernel completes the TCP handshake and
// then nothing answers.
class SilentListener {
 public:
  // The address is zeroed, so the bind asks for port 0 and the kernel picks a free one, which
  // getsockname then writes back into `addr`. If any of the three calls fails, Port() stays 0.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Tests create their PushService as a local, so it ends before these members do, and the sinks and
// log calls of its thread never outlive the logs they write to.
class PushServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { StartSim(); }

  // Push and the control endpoints are switched on whatever the caller passes, since the tests
  // rely on both. A failed ASSERT only leaves this function, but when it is called from SetUp,
  // GoogleTest then skips the test body.
  void StartSim(tools::SpeakerSimOptions options = {}) {
    options.push = true;
    options.controlEndpoints = true;
    sim = std::make_unique<tools::SpeakerSim>(std::move(options));
    ASSERT_FALSE(sim->Start());
    ASSERT_GT(sim->PushPort(), 0);
  }

  // Opens a connection that must succeed; port 0 stands for the simulator's push port. The check
  // is an EXPECT because ASSERT cannot be used in a function that returns a value, and the move is
  // written out because a structured binding is not moved implicitly on return. The id SPK1 is
  // part of the log lines the tests match.
  PushConnection Open(PushService& service, EventLog& log, int port = 0,
                      std::string ip = "127.0.0.1", bool reachable = true) {
    auto [conn, err] = service.Open(
        {"SPK1", std::move(ip), port == 0 ? sim->PushPort() : port, reachable}, log.Sink());
    EXPECT_FALSE(err) << err.Text();
    return std::move(conn);
  }

  // POST to the simulator's HTTP side; the status, or 0 without an answer.
  int Post(const std::string& path, const std::string& body, const char* type) {
    httplib::Client cli(sim->Address(), sim->Port());
    cli.set_read_timeout(10s);
    auto res = cli.Post(path, body, type);
    return res ? res->status : 0;
  }

  std::string PortText() const { return std::to_string(sim->PushPort()); }

  // Declared first: outlives everything that logs.
  testsupport::LogCapture logs;
  // For tests that follow one connection. Those that run several in turn give each its own
  // EventLog, so that indexes start at 0 and events do not mix.
  EventLog events;
  std::unique_ptr<tools::SpeakerSim> sim;
};

// The start index of each wait is the place the event should have: connected at 0, the banner at
// 1, then one more for each change. An event too many would be caught by the size at the end.
TEST_F(PushServiceTest, GreetsThenForwardsEveryChangeWhateverMadeIt) {
  PushService service(Fast());
  PushConnection conn = Open(service, events);
  ASSERT_EQ(events.WaitFor(Connected()), 0u);
  ASSERT_EQ(events.WaitFor(Text("<SoundTouchSdkInfo")), 1u) << events.Dump();
  EXPECT_EQ(sim->PushUserAgents(), std::vector<std::string>{"vexo-adapter/1.0"});
  EXPECT_TRUE(logs.WaitFor(info, "Push channel of SPK1 open (127.0.0.1:" + PortText() + ")"));

  // Someone at the speaker (its control endpoint), the adapter's own key and volume posts, and
  // the simulator's setters: each change arrives once, in order.
  ASSERT_EQ(Post("/_sim/state", R"({"volume": 44})", "application/json"), 200);
  ASSERT_TRUE(events.WaitFor(Text("<targetvolume>44</targetvolume>"), 2)) << events.Dump();
  ASSERT_EQ(Post("/key", R"(<key state="press" sender="Gabbo">NEXT_TRACK</key>)", "text/xml"), 200);
  ASSERT_TRUE(events.WaitFor(Text("<track>Paper Lanterns</track>"), 3)) << events.Dump();
  ASSERT_EQ(Post("/volume", "<volume>12</volume>", "text/xml"), 200);
  ASSERT_TRUE(events.WaitFor(Text("<targetvolume>12</targetvolume>"), 4)) << events.Dump();
  sim->SetStandby(true);
  ASSERT_TRUE(events.WaitFor(Text(R"(source="STANDBY")"), 5)) << events.Dump();
  // A message in fragments, with a ping between them, is handed on whole.
  sim->SendPushRaw(std::string("\x01\x03<up", 5) + std::string("\x89\x00", 2) +
                   std::string("\x80\x07"
                               "dates/>",
                               9));
  // In the frames just sent, 0x01 opens a text message without the final bit and with 3 bytes,
  // 0x89 is an empty ping, and 0x80 is the final continuation with 7 bytes. The literal is broken
  // after \x07 because the letters d and a are hex digits and would be swallowed by the escape.
  ASSERT_TRUE(events.WaitFor(Text("<updates/>"), 6)) << events.Dump();
  // Connected, the banner and five messages make 7, so nothing was delivered twice and the ping
  // did not surface as an event.
  EXPECT_EQ(events.Size(), 7u) << events.Dump();
}

TEST_F(PushServiceTest, DroppedConnectionComesBackAfterTheInitialBackoffEveryTime) {
  PushOptions o = Fast();
  // Every connection counts as one that stayed up.
  o.healthyAfter = 0ms;
  PushService service(o);
  PushConnection conn = Open(service, events);
  ASSERT_TRUE(events.WaitFor(Connected()));
  // Where the search for the next drop starts. It moves to the latest connected event, so the
  // second round cannot match the first round's drop.
  std::size_t from = 0;
  // Twice: a sound connection that drops starts the back-off over.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Connected is the client's view of the handshake; the drop needs the simulator to hold the
    // connection too, or there would be nothing to drop.
    ASSERT_TRUE(sim->WaitForPushConnections(1, kWait));
    sim->DropPushConnections();
    auto down = events.WaitFor(Down(DisconnectReason::kClosedByPeer), from);
    ASSERT_TRUE(down) << events.Dump();
    auto up = events.WaitFor(Connected(), *down);
    ASSERT_TRUE(up) << events.Dump();
    EXPECT_GE(Between(events.At(*down), events.At(*up)), 50ms - kSkew);
    from = *up;
  }
  // Both lines must say 50 ms. Had the back-off carried over from the first drop, the second would
  // say 100 ms and the count would be 1.
  EXPECT_EQ(logs.CountStartingWith(info,
                                   "Push channel of SPK1 lost (closed by peer): connection "
                                   "closed by the speaker; retry in 50 ms"),
            2)
      << logs.Dump();
}

TEST_F(PushServiceTest, BackoffDoublesUpToTheCapThatFitsReachability) {
  // Accepts, reads the upgrade request and closes: every attempt fails.
  testing::RawServer closer("");
  ASSERT_GT(closer.Port(), 0);
  PushService service(Fast());
  PushConnection conn = Open(service, events, closer.Port());

  // The whole failure text is in the prefix, so an attempt that fails for another reason is not
  // counted, and what remains of a matching line is just the wait, such as "100 ms".
  const std::string prefix =
      "Push connection to SPK1 at 127.0.0.1:" + std::to_string(closer.Port()) +
      " failed (closed by peer): connection closed during the handshake; "
      "retry in ";
  auto retries = [&] {
    std::vector<std::string> out;
    for (const std::string& line : logs.Texts(debug)) {
      if (line.starts_with(prefix)) {
        out.push_back(line.substr(prefix.size()));
      }
    }
    return out;
  };
  // Polls until at least `n` retries are logged. The predicate matches nothing, so each WaitFor is
  // merely a 10 ms pause, which gives up after about 10 s in all. The result may then be shorter
  // than `n`, so callers check its size before indexing.
  auto waitRetries = [&](std::size_t n) {
    for (int i = 0; i < 1000 && retries().size() < n; ++i) {
      events.WaitFor([](const PushEvent&) { return false; }, 0, 10ms);
    }
    return retries();
  };
  // While reachable: 50, 100, 200 and then the cap of 200.
  auto seen = waitRetries(5);
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
            (std::vector<std::string>{"50 ms", "100 ms", "200 ms", "200 ms", "200 ms"}));
  // The waits are real: each failure comes at least its announced wait after the one before.
  for (std::size_t i = 1; i < 5; ++i) {
    // No attempt gets through, so the events here are disconnects alone and event i belongs to
    // retry line i. The gap from event 0 to 1 is the first announced wait, 50 ms, then 100, then
    // 200 from there on.
    EXPECT_GE(Between(events.At(i - 1), events.At(i)), (i == 1   ? 50ms
                                                        : i == 2 ? 100ms
                                                                 : 200ms) -
                                                           kSkew)
        << i;
  }

  conn.SetSpeakerReachable(false);
  // The failure logged next may still have been handled under the old cap and say 200 ms, so only
  // the one after it, at `before + 1`, is sure to show the new cap of 400.
  const std::size_t before = retries().size();
  seen = waitRetries(before + 2);
  ASSERT_GE(seen.size(), before + 2);
  EXPECT_EQ(seen[before + 1], "400 ms");

  // Back to reachable: the waiting attempt is made at once and the back-off starts over. The
  // count is taken first, since the attempt may fail before the call returns; a retry that was
  // already due may still come in between with the old wait.
  const std::size_t after = retries().size();
  conn.SetSpeakerReachable(true);
  seen = waitRetries(after + 2);
  ASSERT_GE(seen.size(), after + 2);
  EXPECT_TRUE(seen[after] == "50 ms" || (seen[after] == "400 ms" && seen[after + 1] == "50 ms"))
      << seen[after] << ", " << seen[after + 1];
}

// A refusal by a reachable speaker is taken to mean that it has no push channel. Both gaps must
// reach 600 ms, which the ordinary back-off, capped at 200 here, could not produce, and three
// refusals must leave a single info line.
TEST_F(PushServiceTest, RefusedWhileReachableIsRetriedRarelyAndLoggedOnce) {
  ASSERT_FALSE(sim->SetPushRefusing(true));
  PushService service(Fast());
  PushConnection conn = Open(service, events);

  auto first = events.WaitFor(Down(DisconnectReason::kRefused));
  ASSERT_TRUE(first) << events.Dump();
  auto second = events.WaitFor(Down(DisconnectReason::kRefused), *first + 1);
  ASSERT_TRUE(second) << events.Dump();
  auto third = events.WaitFor(Down(DisconnectReason::kRefused), *second + 1);
  ASSERT_TRUE(third) << events.Dump();
  EXPECT_GE(Between(events.At(*first), events.At(*second)), 600ms - kSkew);
  EXPECT_GE(Between(events.At(*second), events.At(*third)), 600ms - kSkew);
  EXPECT_EQ(logs.CountStartingWith(info, "Speaker SPK1 has no push channel"), 1) << logs.Dump();
  EXPECT_TRUE(logs.Has(info, "Speaker SPK1 has no push channel (127.0.0.1:" + PortText() +
                                 " refused); polling only, retrying every 600 ms"))
      << logs.Dump();

  // The speaker gets its push channel back: the next rare retry finds it.
  ASSERT_FALSE(sim->SetPushRefusing(false));
  ASSERT_TRUE(events.WaitFor(Connected(), *third)) << events.Dump();
}

// The same refusal, but the target is opened as unreachable, so it says nothing about a missing
// channel: no such line is logged, and the retry comes after the ordinary first wait of 50 ms. The
// bound of 600 leaves a slow machine plenty of room and still rules out the rare retry.
TEST_F(PushServiceTest, RefusedWhileUnreachableKeepsTheOrdinaryBackoff) {
  ASSERT_FALSE(sim->SetPushRefusing(true));
  PushService service(Fast());
  PushConnection conn = Open(service, events, 0, "127.0.0.1", /*reachable=*/false);
  auto first = events.WaitFor(Down(DisconnectReason::kRefused));
  ASSERT_TRUE(first);
  auto second = events.WaitFor(Down(DisconnectReason::kRefused), *first + 1);
  ASSERT_TRUE(second);
  EXPECT_LT(Between(events.At(*first), events.At(*second)), 600ms);
  EXPECT_EQ(logs.CountStartingWith(info, "Speaker SPK1 has no push channel"), 0);
}

// With pongs off, the connection is open but nothing comes back after the banner. The silence
// cannot start before the connected event, so the time from there to the disconnect is at least
// deadAfter.
TEST_F(PushServiceTest, SilentSpeakerIsDeclaredDeadAndReconnected) {
  PushOptions o = Fast();
  o.pingInterval = 50ms;
  o.deadAfter = 300ms;
  PushService service(o);
  sim->SetPushPongs(false);
  PushConnection conn = Open(service, events);
  auto up = events.WaitFor(Connected());
  ASSERT_TRUE(up);
  auto down = events.WaitFor(Down(DisconnectReason::kTimedOut));
  ASSERT_TRUE(down) << events.Dump();
  EXPECT_GE(Between(events.At(*up), events.At(*down)), 300ms - kSkew);
  EXPECT_EQ(events.At(*down).event.detail, "nothing heard for 300 ms");
  // About five pings fit into 300 ms at one every 50 ms; asking for two proves they were sent
  // without depending on exact timing.
  EXPECT_GE(sim->PushPingsReceived(), 2);
  // Timing out is not final: the service connects again, searched for only past the disconnect.
  ASSERT_TRUE(events.WaitFor(Connected(), *down)) << events.Dump();
}

TEST_F(PushServiceTest, AnsweredPingsKeepTheConnectionUp) {
  PushOptions o = Fast();
  o.pingInterval = 50ms;
  o.deadAfter = 300ms;
  PushService service(o);
  sim->SetPushPongs(true, 100ms);  // late, but within the bound
  PushConnection conn = Open(service, events);
  ASSERT_TRUE(events.WaitFor(Connected()));
  // Three times the bound without a word but pongs.
  EXPECT_FALSE(events.WaitFor(Down(DisconnectReason::kTimedOut), 0, 900ms)) << events.Dump();
  // The wait of 900 ms has room for about 18 pings; ten is enough to show that they kept flowing
  // while the pongs lagged by 100 ms.
  EXPECT_GE(sim->PushPingsReceived(), 10);
}

TEST_F(PushServiceTest, BadFramesCloseAndBackOffWithOneWarningPerRun) {
  // One way to break the protocol, with the detail it must give and the wait it must announce.
  // Exactly one of `send` and `raw` is filled.
  struct Case {
    int line;
    std::string send;  // the simulator's "send" control, or empty for `raw`
    std::string raw;
    std::string detail;
    std::string retry;  // bad input doubles the wait, up to maxBackoffBadInput
  };
  // The order matters, since the cases form one run on one handle and each wait doubles the one
  // before: 50, 100, 200, 400, then 400 again at the cap. A case added or moved shifts the
  // expected waits. The last raw frame is a ping whose 16-bit length field says 0x0080, or 128
  // bytes, which is over the limit of 125 for control frames.
  const Case cases[] = {
      {__LINE__, "malformed", "", "frame with reserved bits set", "50 ms"},
      {__LINE__, "oversize", "", "message larger than 65536 bytes", "100 ms"},
      {__LINE__, "invalid_utf8", "", "text message that is not valid UTF-8", "200 ms"},
      {__LINE__, "", EncodeFrame(Opcode::kText, "x", MaskKey{1, 2, 3, 4}),
       "masked frame from the server", "400 ms"},
      {__LINE__, "", std::string("\x89\x7e\x00\x80", 4) + std::string(128, 'p'),
       "control frame longer than 125 bytes", "400 ms"},
  };
  PushOptions o = Fast();
  o.healthyAfter = 3s;  // far longer than one case takes, even under a sanitizer
  PushService service(o);
  PushConnection conn = Open(service, events);
  const std::string prefix = "Push channel of SPK1 (127.0.0.1:" + PortText() + ") ";
  std::size_t from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto up = events.WaitFor(Connected(), from);
    ASSERT_TRUE(up) << events.Dump();
    ASSERT_TRUE(sim->WaitForPushConnections(1, kWait));
    // A good frame goes out right before the bad one, to show that closing on bad input does not
    // discard what was already valid.
    sim->SendPushText("before");
    if (c.send.empty()) {
      sim->SendPushRaw(c.raw);
    } else {
      ASSERT_EQ(Post("/_sim/push", R"({"send": ")" + c.send + R"("})", "application/json"), 200);
    }
    auto down = events.WaitFor(Down(DisconnectReason::kProtocolError), *up);
    ASSERT_TRUE(down) << events.Dump();
    EXPECT_EQ(events.At(*down).event.detail, c.detail);
    // The good frame before the bad one was handed on.
    EXPECT_TRUE(events.WaitFor(Text("before"), *up, 0ms)) << events.Dump();
    // A warning for the first of the run; the rest are said quietly.
    const bool first = c.retry == "50 ms";
    EXPECT_TRUE(logs.Has(first ? warn : debug,
                         prefix +
                             (first ? "closed on bad input: " : "closed on bad input again: ") +
                             c.detail + "; retry in " + c.retry))
        << logs.Dump();
    // The next round looks for its connected event past this disconnect, so it cannot take the
    // connection that was just closed.
    from = *down;
  }
  // The prefix covers any warning about this channel, so four further closes in the run added
  // none.
  EXPECT_EQ(logs.CountStartingWith(warn, prefix), 1) << logs.Dump();
  // Push works again after the last one, and a connection that stays up ends the run.
  auto up = events.WaitFor(Connected(), from);
  ASSERT_TRUE(up);
  ASSERT_TRUE(sim->WaitForPushConnections(1, kWait));
  sim->SetVolume(77);
  EXPECT_TRUE(events.WaitFor(Text("<targetvolume>77</targetvolume>"), *up)) << events.Dump();
  // This line appears only once the connection has stayed up for healthyAfter, 3 s here. The 5 is
  // the number of cases above, so it changes when a case is added.
  EXPECT_TRUE(logs.WaitFor(info, "Push channel of SPK1 healthy again after 5 closes on bad input"))
      << logs.Dump();
  // So the next bad frame is news again, with the shortest wait.
  sim->SendPushRaw(std::string("\xC1\x01x", 3));
  // 0xC1 is the final bit, the reserved bit 0x40 and the text opcode. The search may start at the
  // same connected event as before, because that connection has not dropped since.
  ASSERT_TRUE(events.WaitFor(Down(DisconnectReason::kProtocolError), *up));
  EXPECT_TRUE(logs.WaitFor(
      warn, prefix + "closed on bad input: frame with reserved bits set; retry in 50 ms"))
      << logs.Dump();
}

// The owner can reject a document that was a sound frame. Reconnect must then act as if the
// service had found the fault: same reason, the owner's text as the detail, and waits of 50 and
// then 100 ms from the same run.
TEST_F(PushServiceTest, OwnersReconnectClosesAndBacksOffLikeBadInput) {
  PushService service(Fast());
  PushConnection conn = Open(service, events);
  const std::string prefix = "Push channel of SPK1 (127.0.0.1:" + PortText() + ") ";
  std::size_t from = 0;
  for (int round = 0; round < 2; ++round) {
    auto up = events.WaitFor(Connected(), from);
    ASSERT_TRUE(up) << events.Dump();
    // The generation comes from the connected event of this round; a number from an earlier
    // connection would leave the current one open and the wait below would fail.
    conn.Reconnect("push frame is not an XML document", events.At(*up).event.generation);
    auto down = events.WaitFor(Down(DisconnectReason::kProtocolError), *up);
    ASSERT_TRUE(down) << events.Dump();
    EXPECT_EQ(events.At(*down).event.detail, "push frame is not an XML document");
    from = *down;
  }
  EXPECT_TRUE(logs.Has(warn, prefix + "closed on bad input: push frame is not an XML document; "
                                      "retry in 50 ms"))
      << logs.Dump();
  EXPECT_TRUE(logs.Has(debug, prefix +
                                  "closed on bad input again: push frame is not an XML document; "
                                  "retry in 100 ms"))
      << logs.Dump();
}

TEST_F(PushServiceTest, AReconnectForAnEarlierConnectionLeavesTheCurrentOneAlone) {
  PushService service(Fast());
  PushConnection conn = Open(service, events);
  auto first = events.WaitFor(Connected());
  ASSERT_TRUE(first);
  ASSERT_TRUE(sim->WaitForPushConnections(1, kWait));
  sim->DropPushConnections();
  // The search starts one past the first connected event, which would otherwise match again.
  auto second = events.WaitFor(Connected(), *first + 1);
  ASSERT_TRUE(second) << events.Dump();
  const std::uint64_t old = events.At(*first).event.generation;
  const std::uint64_t current = events.At(*second).event.generation;
  ASSERT_NE(old, current);
  // Every event carries the generation of the connection it came from.
  for (std::size_t i = 0; i <= *second; ++i) {
    // The banner and the disconnect of the first connection belong to it as much as its connected
    // event does, so all entries before `second` must carry the old number.
    EXPECT_EQ(events.At(i).event.generation, i < *second ? old : current) << events.Dump();
  }
  // The owner read a broken document of the first connection only now. Commands are applied
  // in order, so the second Reconnect shows whether the first one closed anything.
  conn.Reconnect("stale document", old);
  conn.Reconnect("current document", current);
  auto down = events.WaitFor(Down(DisconnectReason::kProtocolError), *second);
  ASSERT_TRUE(down) << events.Dump();
  // Had the stale call closed the connection, the first disconnect found here would carry "stale
  // document".
  EXPECT_EQ(events.At(*down).event.detail, "current document");
  EXPECT_EQ(events.At(*down).event.generation, current);
}

// Two simulators share one port on different loopback addresses, because SetAddress changes only
// the address and keeps the port. Where the second one cannot start, the test is skipped and not
// failed.
TEST_F(PushServiceTest, SetAddressMovesTheConnection) {
  tools::SpeakerSim other(tools::SpeakerSimOptions{.address = "127.0.0.2",
                                                   .deviceId = "B00000000002",
                                                   .push = true,
                                                   .pushPort = sim->PushPort()});
  if (other.Start()) {
    GTEST_SKIP() << "127.0.0.2:" << sim->PushPort() << " is taken";
  }
  PushService service(Fast());
  PushConnection conn = Open(service, events);
  auto up = events.WaitFor(Connected());
  ASSERT_TRUE(up);

  // A host name is turned down with an error and changes nothing: the disconnect found below is
  // the one caused by the valid address.
  EXPECT_EQ(conn.SetAddress("speaker.local"), quonkit::Error("not an IP address: speaker.local"));
  ASSERT_FALSE(conn.SetAddress("127.0.0.2"));
  auto moved = events.WaitFor(Down(DisconnectReason::kClosedLocally), *up);
  ASSERT_TRUE(moved) << events.Dump();
  EXPECT_EQ(events.At(*moved).event.detail, "address changed to 127.0.0.2");
  ASSERT_TRUE(events.WaitFor(Connected(), *moved));
  // The new speaker gains the connection and the old one loses it, so the move leaves no second
  // channel behind.
  EXPECT_TRUE(other.WaitForPushConnections(1, kWait));
  EXPECT_TRUE(sim->WaitForPushConnections(0, kWait));
  other.SetVolume(9);
  // The device id is the second simulator's own, so the message can only have come over the moved
  // connection.
  EXPECT_TRUE(events.WaitFor(Text("deviceID=\"B00000000002\""), *moved)) << events.Dump();
}

// After a handle is gone, a second connection through the same service thread is opened and
// seen connected: any event still due to the first would have been delivered before it.
void ExpectSilentAfter(PushService& service, const EventLog& log, std::size_t count, int port) {
  // `port` must lead to a peer that completes the handshake, or the barrier never connects. The
  // barrier's log is declared before its handle, so it is still there while the handle closes. A
  // failed ASSERT here ends this helper, not the calling test.
  EventLog barrier;
  auto [conn, err] = service.Open({"BARRIER", "127.0.0.1", port}, barrier.Sink());
  ASSERT_FALSE(err);
  ASSERT_TRUE(barrier.WaitFor(Connected()));
  EXPECT_EQ(log.Size(), count) << log.Dump();
}

// A handle can go away in three phases: with an open connection, in the middle of a handshake, or
// between attempts with a retry pending. In each, the sink must get nothing more.
TEST_F(PushServiceTest, DestroyingAHandleClosesItAndSilencesItsSink) {
  SilentListener silent;
  struct Case {
    int line;
    const char* state;
    int port;  // 0: the simulator
  };
  const Case cases[] = {
      {__LINE__, "connected", 0},
      {__LINE__, "handshaking", silent.Port()},
      {__LINE__, "waiting to retry", testing::UnusedPort()},
  };
  PushService service(Fast());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EventLog log;
    // Held in an optional so that the handle can be destroyed at a chosen moment while its log
    // stays alive for the checks.
    std::optional<PushConnection> conn = Open(service, log, c.port);
    if (c.port == 0) {
      ASSERT_TRUE(log.WaitFor(Connected()));
      ASSERT_TRUE(sim->WaitForPushConnections(1, kWait));
    } else if (c.port == silent.Port()) {
      // Nothing to wait for: the attempt hangs in the handshake for 500 ms.
    } else {
      // After the refusal the next attempt is 600 ms away, so the reset below falls into the wait.
      ASSERT_TRUE(log.WaitFor(Down(DisconnectReason::kRefused)));
    }
    conn.reset();
    // Counted after the reset and not before: an event may still arrive while the destructor runs,
    // but none once it has returned.
    const std::size_t count = log.Size();
    if (c.port == 0) {
      EXPECT_TRUE(sim->WaitForPushConnections(0, kWait));
    }
    ExpectSilentAfter(service, log, count, sim->PushPort());
  }
}

// Once the destructor is back, the owner may free whatever the sink uses, so it has to wait for a
// sink call in progress on the service's thread. The sink here blocks on a promise to make that
// overlap certain.
TEST_F(PushServiceTest, DestructorWaitsForARunningSink) {
  PushService service(Fast());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sinkReturned{false};
  // Lets only the first event block. A later one, such as the banner, returns at once; setting
  // `entered` a second time would throw.
  bool first = true;
  auto [conn, err] = service.Open({"SPK1", "127.0.0.1", sim->PushPort()}, [&](PushEvent) {
    if (!std::exchange(first, false)) {
      return;
    }
    entered.set_value();
    // Bounded, so that a failing test ends instead of hanging the service's thread.
    released.wait_for(kWait);
    sinkReturned = true;
  });
  ASSERT_FALSE(err);
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);

  std::optional<PushConnection> handle(std::move(conn));
  // Reads the flag right after the reset returns. True therefore means that the destructor came
  // back only after the sink had passed its last statement.
  auto destroyed = std::async(std::launch::async, [&] {
    handle.reset();
    return sinkReturned.load();
  });
  // The destructor cannot return while the sink runs.
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(destroyed.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(destroyed.get());
}

// Destroying the handle from inside its own sink must not wait for that sink, or the service's
// thread would wait for itself. It must also stop further events, including any already read from
// the socket.
TEST_F(PushServiceTest, SinkMayDestroyItsOwnHandle) {
  PushService service(Fast());
  std::mutex mu;
  std::optional<PushConnection> conn;
  int calls = 0;
  {
    // Held until the handle is in `conn`. The first event may fire before Open returns; without
    // the lock the sink would reset an empty optional, and the handle stored afterwards would stay
    // open.
    std::lock_guard lock(mu);
    auto [c, err] = service.Open({"SPK1", "127.0.0.1", sim->PushPort()}, [&](PushEvent) {
      std::lock_guard inner(mu);
      ++calls;
      conn.reset();
    });
    ASSERT_FALSE(err);
    conn.emplace(std::move(c));
  }
  // The banner comes in the same read as the handshake answer: it is not handed on.
  ASSERT_TRUE(sim->WaitForPushConnections(0, kWait));
  // This connection never writes to `events`, so its count is 0 throughout. The call serves to get
  // a second connection through the service's thread, after which a late event would show up in
  // `calls`.
  ExpectSilentAfter(service, events, 0, sim->PushPort());
  // The service is still running, so the counter and the handle are read under the lock that the
  // sink takes.
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(conn.has_value());
}

// The vector is declared outside the service's scope, so the handles outlive the service. Calls on
// them must then be harmless: SetAddress reports no error for a valid address, and destroying them
// adds no event.
TEST_F(PushServiceTest, ServiceEndsEveryConnectionAndLeavesHandlesInert) {
  std::vector<PushConnection> conns;
  {
    PushService service(Fast());
    for (int i = 0; i < 3; ++i) {
      conns.push_back(Open(service, events));
    }
    ASSERT_TRUE(sim->WaitForPushConnections(3, kWait));
  }
  EXPECT_TRUE(sim->WaitForPushConnections(0, kWait));
  // Taken after the service is gone, so disconnects reported while it shut down are included and
  // only later events would change it.
  const std::size_t count = events.Size();
  for (PushConnection& c : conns) {
    c.SetSpeakerReachable(false);
    c.Reconnect("late");
    EXPECT_FALSE(c.SetAddress("127.0.0.3"));
  }
  conns.clear();
  EXPECT_EQ(events.Size(), count);
}

// Each peer fails the handshake at a different step. A 404 counts as refused, just like a closed
// port: both mean that nothing there offers push. An answer that breaks the protocol and one that
// never comes get reasons of their own.
TEST_F(PushServiceTest, HandshakeFailuresTellWhy) {
  SilentListener silent;
  testing::RawServer notFound("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  testing::RawServer wrongAccept(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n");
  testing::RawServer notHttp("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  struct Case {
    int line;
    int port;
    DisconnectReason reason;
    std::string detail;
  };
  const Case cases[] = {
      {__LINE__, notFound.Port(), DisconnectReason::kRefused, "upgrade answered with status 404"},
      {__LINE__, wrongAccept.Port(), DisconnectReason::kProtocolError,
       "handshake answer with a wrong Sec-WebSocket-Accept"},
      {__LINE__, notHttp.Port(), DisconnectReason::kProtocolError,
       "handshake answer without an HTTP status line"},
      {__LINE__, silent.Port(), DisconnectReason::kTimedOut, "no handshake answer within 500 ms"},
      {__LINE__, testing::UnusedPort(), DisconnectReason::kRefused, "connect: Connection refused"},
  };
  PushService service(Fast());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EventLog log;
    PushConnection conn = Open(service, log, c.port);
    auto down = log.WaitFor([](const PushEvent& e) { return e.kind == Kind::kDisconnected; });
    ASSERT_TRUE(down);
    // Index 0 means the disconnect was the very first event, so no failed handshake was announced
    // as connected beforehand.
    EXPECT_EQ(down, 0u) << log.Dump();
    EXPECT_EQ(log.At(*down).event.reason, c.reason) << log.Dump();
    EXPECT_EQ(log.At(*down).event.detail, c.detail);
  }
}

TEST_F(PushServiceTest, OpenChecksTheTarget) {
  PushService service(Fast());
  struct Case {
    int line;
    std::string ip;
    int port;
    bool ok;
  };
  // Valid targets get a port where nothing listens; their handles are dropped at once.
  const int port = testing::UnusedPort();
  const Case cases[] = {
      {__LINE__, "127.0.0.1", port, true},    {__LINE__, "::1", port, true},
      {__LINE__, "[::1]", port, true},        {__LINE__, "speaker.local", port, false},
      {__LINE__, "10.0.0.300", port, false},  {__LINE__, "", port, false},
      {__LINE__, "[127.0.0.1]", port, false}, {__LINE__, "127.0.0.1", 0, false},
      {__LINE__, "127.0.0.1", 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [conn, err] = service.Open({"X", c.ip, c.port}, events.Sink());
    EXPECT_EQ(!err, c.ok) << err.Text();
    // The handle tests true exactly when there is no error, so callers may check either one.
    EXPECT_EQ(static_cast<bool>(conn), c.ok);
  }
  // The target is valid here, so the error can only come from the empty sink.
  auto [conn, err] = service.Open({"X", "127.0.0.1", port}, PushSink{});
  EXPECT_EQ(err, quonkit::Error("push connection without a sink"));
}

TEST_F(PushServiceTest, ReachesASpeakerOverIPv6) {
  tools::SpeakerSim v6(tools::SpeakerSimOptions{.address = "::1", .push = true});
  if (v6.Start()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  PushService service(Fast());
  // Both spellings must lead to the same speaker. Waiting for the banner and not just for the
  // connected event shows that data flows over IPv6 as well.
  for (const char* ip : {"::1", "[::1]"}) {
    SCOPED_TRACE(ip);
    EventLog log;
    PushConnection conn = Open(service, log, v6.PushPort(), ip);
    EXPECT_TRUE(log.WaitFor(Text("<SoundTouchSdkInfo"))) << log.Dump();
  }
}

}  // namespace
}  // namespace vexo::push
