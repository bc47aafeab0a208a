// The transport against a real Mosquitto, with a plain MQTT client as the hub.
#include "quonkit/mqtt_transport.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "quonkit/channel.h"
#include "quonkit/internal/host_addresses.h"
#include "quonkit/message.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_hub.h"
#include "tests/support/private_hosts.h"
#include "tests/support/scripted_broker.h"

namespace quonkit {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::trace;
using ::testing::ElementsAreArray;
using testsupport::LogCapture;
using testsupport::MosquittoBroker;
using testsupport::MqttHub;
using testsupport::PrivateHosts;
using testsupport::ScriptedBroker;

// The fixture's broker knows both accounts: the transport logs in with the first and the hub
// client with the second.
constexpr const char* kUser = "vexo";
constexpr const char* kPassword = "vexo-secret";
constexpr const char* kHubUser = "hub";
constexpr const char* kHubPassword = "hub-secret";

// The fan-out test relies on how these differ. The filter pt:j1/mt:cmd/+/rn:vexo/# matches the
// adapter and speaker topics, whose third level is free and whose fourth is rn:vexo, but not the
// discovery topic, which ends after its third level.
constexpr const char* kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:vexo/ad:1";
constexpr const char* kDiscoveryCmd = "pt:j1/mt:cmd/rt:discovery";
constexpr const char* kSpeakerCmd = "pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:ABC";

// Records the sleeps of the retry loop and returns at once.
class FakeSleeper final : public Sleeper {
 public:
  // The retry loop may run on another thread than the test that reads the list, hence the mutex
  // here and the copy returned by Sleeps.
  void SleepFor(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(duration);
  }
  // Time itself stays real: only the sleeps are cut out, so deadlines measured with this clock
  // still take their full length.
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// TCP_NODELAY of this process's socket connected to 127.0.0.1:`port`; nullopt when there is none.
std::optional<bool> NoDelayOfSocketTo(int port) {
  // Every entry is named after a descriptor number. Files, pipes and unconnected sockets make
  // getpeername fail and are skipped, and so is the descriptor that the directory iterator itself
  // holds open.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The family is tested before the port because sin_port has a meaning only for an IPv4 peer.
    // The port arrives in network byte order, so it is converted before the comparison.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    int on = 0;
    socklen_t onLen = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onLen) == 0) {
      return on != 0;
    }
  }
  return std::nullopt;
}

// Waits until the broker's log holds `text` at least `count` times; false after `timeout`.
bool WaitForBrokerLog(const MosquittoBroker& broker, const std::string& text, int count,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string log = broker.Log();
    int seen = 0;
    // The search resumes one character after each hit, so every occurrence in the log is counted.
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++seen;
    }
    // The count is tested before the deadline, so the log is searched at least once however short
    // the timeout is.
    if (seen >= count) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Builds the JSON text that the hub publishes. It uses EXPECT because a fatal ASSERT needs a
// function returning void, so a failed serialisation marks the test as failed and the text is
// still returned.
std::string Envelope(const std::string& type, const std::string& service,
                     const std::string& value = "x") {
  auto [json, e] = NewMessage(type, service, "string", value, std::nullopt, std::nullopt, nullptr)
                       .SerializeToJson();
  EXPECT_FALSE(e) << e.Text();
  return json;
}

// The fixture starts the broker alone; each test decides when the transport and the hub client
// join. That lets a test change the options, stop the broker or register channels before anything
// connects.
class MqttTransportTest : public ::testing::Test {
 protected:
  MqttTransportTest()
      : broker({.users = {{kUser, kPassword}, {kHubUser, kHubPassword}}, .acl = {}}) {}

  void SetUp() override { ASSERT_TRUE(broker.Start()) << broker.Log(); }

  // The clients go first, so that whatever the transport logs while it shuts down is still part of
  // the dump.
  void TearDown() override {
    transport.reset();
    hub.reset();
    if (HasFailure()) {
      std::cerr << "---- transport log ----\n" << logs.Dump();
    }
    broker.PrintLogIfFailed();
  }

  // Fast timings; the production values are only used where a test says so.
  MqttTransportOptions FastOptions() {
    MqttTransportOptions o;
    // Takes the sleeper the fixture holds at this moment: a loop that wants a fresh record must
    // replace sleeper before it calls this.
    o.sleeper = sleeper;
    o.subscribeTimeout = 2s;
    // The slow-channel test expects this value in seconds, as 0.3, in its log line.
    o.receiveChTimeout = 300ms;
    o.reconnectMinDelay = 50ms;
    o.reconnectMaxDelay = 200ms;
    o.backgroundMinDelay = 50ms;
    o.backgroundMaxDelay = 200ms;
    return o;
  }

  // A transport logged in as kUser, with a listener that counts connections.
  void MakeTransport(MqttTransportOptions o, const std::string& password = kPassword,
                     const std::string& uri = "") {
    // An empty uri stands for the fixture's broker. Assigning over a live transport would create
    // the new one before the old one is destroyed, so loops reset it at the end of each pass.
    transport = NewMqttTransport(uri.empty() ? broker.Uri() : uri, "vexo-test", kUser, password,
                                 true, 1, 1, std::move(o));
    // Registered before Start, so the first connection is counted too.
    transport->OnConnected([this] { connections.TrySend(1); });
  }

  // Takes the entry of the first connection out of the channel. A later ReceiveFor on connections
  // therefore waits for a reconnection and cannot be satisfied by the initial one.
  void StartTransport() {
    MakeTransport(FastOptions());
    ASSERT_FALSE(transport->Start());
    ASSERT_TRUE(connections.ReceiveFor(10s)) << "no connection reported";
  }

  void StartHub() {
    hub = std::make_unique<MqttHub>(broker.Uri(), kHubUser, kHubPassword);
    ASSERT_TRUE(hub->Connect()) << hub->LastError();
  }

  // Messages reach the channel once it is registered and the topic subscribed, in either order.
  // Capacity 0 gives a channel that takes a message only while somebody is receiving; a name used
  // before replaces the earlier channel.
  std::shared_ptr<MessageCh> Register(const std::string& name, std::size_t capacity = 10) {
    auto ch = std::make_shared<MessageCh>(capacity);
    transport->RegisterChannel(name, ch);
    return ch;
  }

  void HubPublish(const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(hub->Publish(topic, payload)) << hub->LastError();
  }

  // Declared first so that it outlives every thread that logs.
  LogCapture logs;
  MosquittoBroker broker;
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
  Channel<int> connections{100};
  std::unique_ptr<MqttHub> hub;
  // Declared last and so destroyed first, before the connections channel that its listener writes
  // to.
  std::unique_ptr<MqttTransport> transport;
};

TEST_F(MqttTransportTest, StartConnectsWithUserAndPassword) {
  MakeTransport(FastOptions());
  EXPECT_FALSE(transport->Start());
  ASSERT_TRUE(connections.ReceiveFor(10s));
  EXPECT_TRUE(transport->IsConnected());
  EXPECT_TRUE(logs.Has(info, "<MqttAd> Connecting to MQTT broker "));
  EXPECT_TRUE(logs.Has(info, "<MqttAd> Connection established with MQTT broker ."));
  // No recorded sleep means that the first attempt succeeded.
  EXPECT_TRUE(sleeper->Sleeps().empty());
  // The broker's own line shows what it was sent: the client id, a clean session, a keep-alive of
  // 30 s and the user name.
  EXPECT_THAT(broker.Log(), ::testing::HasSubstr("as vexo-test (p2, c1, k30, u'vexo')"));
  // Nagle's algorithm would hold a reply behind the previous acknowledgement for 40 ms.
  EXPECT_EQ(NoDelayOfSocketTo(broker.Port()), std::optional<bool>(true));
}

// These URIs are refused before any attempt, so Start returns without a retry line or a sleep.
// Afterwards Subscribe returns that same error, while PublishToTopic reports none although there
// is no connection.
TEST_F(MqttTransportTest, UnusableBrokerUriFailsAtStartWithoutAttempts) {
  struct Case {
    int line;
    std::string uri;
    std::string errorPart;
  } cases[] = {
      {__LINE__, "ssl://127.0.0.1:8883", "TLS broker URIs (ssl://) are not supported"},
      {__LINE__, "mqtts://127.0.0.1:8883", "TLS broker URIs (mqtts://) are not supported"},
      {__LINE__, "wss://127.0.0.1:443", "WebSocket broker URIs (wss://) are not supported"},
      {__LINE__, "tcp://:1883", "no host"},
      {__LINE__, "tcp://127.0.0.1:port", "port is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Replaced before FastOptions reads it, so that the check for no sleeps covers this case
    // alone.
    sleeper = std::make_shared<FakeSleeper>();
    LogCapture caseLogs;
    MakeTransport(FastOptions(), kPassword, c.uri);
    Error e = transport->Start();
    EXPECT_THAT(e.Text(), ::testing::HasSubstr(c.errorPart));
    EXPECT_TRUE(caseLogs.Has(err, "<MqttAd> Can't connect to MQTT broker :" + e.Text()));
    EXPECT_EQ(caseLogs.CountStartingWith(info, "<MqttAd> Connection failed"), 0);
    EXPECT_TRUE(sleeper->Sleeps().empty());
    EXPECT_FALSE(transport->IsConnected());
    EXPECT_EQ(transport->Subscribe(kAdapterCmd), e);
    EXPECT_FALSE(transport->PublishToTopic(
        "a/b", NewMessage("evt.x.report", "vexo", "null", std::monostate{}, std::nullopt,
                          std::nullopt, nullptr)));
    transport.reset();
  }
  EXPECT_EQ(broker.Log().find("New client connected"), std::string::npos);
}

// Covers the mqtt scheme, a bare host and port, and an upper-case scheme with a trailing slash.
TEST_F(MqttTransportTest, PlainMqttUrisConnect) {
  const std::string port = std::to_string(broker.Port());
  for (const std::string& uri :
       {"mqtt://127.0.0.1:" + port, "127.0.0.1:" + port, "TCP://localhost:" + port + "/"}) {
    SCOPED_TRACE(uri);
    MakeTransport(FastOptions(), kPassword, uri);
    EXPECT_FALSE(transport->Start());
    EXPECT_TRUE(transport->IsConnected());
    // Gone before the next URI is tried: a broker closes the existing connection when a second
    // client arrives with the same client id.
    transport.reset();
  }
}

// The client library connects to the first address of a name only. Here the broker listens on
// 127.0.0.1 alone, and the name's other address (::1, which the resolver puts first) refuses or
// never answers (a listener whose backlog is full): the transport moves on to the next address
// within its attempt, so Start connects at once.
TEST_F(MqttTransportTest, HostNameConnectsAtTheFirstAttemptOnWhicheverAddressAnswers) {
  const std::string port = std::to_string(broker.Port());
  struct Case {
    int line;
    std::string hosts;
    std::string name;
    bool silentFirst;
  } cases[] = {
      // Debian's /etc/hosts lists localhost as ::1 too; the resolver puts ::1 first.
      {__LINE__, "::1 localhost ip6-localhost\n127.0.0.1 localhost\n", "localhost", false},
      {__LINE__, "127.0.0.1 localhost\n::1 localhost ip6-localhost\n", "localhost", false},
      {__LINE__, "::1 vexo-broker\n127.0.0.1 vexo-broker\n", "vexo-broker", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PrivateHosts hosts(c.hosts);
    ASSERT_TRUE(hosts.Ok()) << hosts.Error();
    std::optional<testsupport::SilentListener> silent;
    if (c.silentFirst) {
      silent.emplace("::1", broker.Port());
      ASSERT_TRUE(silent->Ok()) << "[::1]:" << port << " still answers";
    }
    // The test resolves the name itself, because the order of the addresses decides which log
    // lines to expect further down.
    auto [addresses, resolveErr] = internal::ResolveHost(c.name);
    ASSERT_FALSE(resolveErr) << resolveErr.Text();
    // With a single address there would be nothing to move on to, and the case would prove
    // nothing.
    ASSERT_GE(addresses.size(), 2U);

    sleeper = std::make_shared<FakeSleeper>();
    LogCapture caseLogs;
    MakeTransport(FastOptions(), kPassword, "tcp://" + c.name + ":" + port);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(transport->Start());
    // A silent address costs its 3 s deadline, not the attempt's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
    EXPECT_TRUE(transport->IsConnected());
    EXPECT_TRUE(sleeper->Sleeps().empty()) << "not connected at the first attempt";
    const std::string moved = "<MqttAd> MQTT broker " + c.name + " reached at 127.0.0.1";
    if (addresses.front() == "127.0.0.1") {
      EXPECT_EQ(caseLogs.CountStartingWith(info, moved), 0);
    } else {
      EXPECT_TRUE(caseLogs.Has(
          info, moved + " (its first address " + addresses.front() + " did not answer)"));
      EXPECT_EQ(caseLogs.CountStartingWith(debug, "<MqttAd> No answer from MQTT broker " + c.name +
                                                      " at " + addresses.front() + " :"),
                1);
    }
    if (c.silentFirst) {
      EXPECT_TRUE(caseLogs.Has(debug,
                               "<MqttAd> No answer from MQTT broker vexo-broker at "
                               "::1 :connection attempt timed out"));
    }
    transport.reset();
  }
}

// Between attempts Start sleeps n * n seconds: 1, 4, 9 and so on up to 81, which adds up to 285 s.
// The fake sleeper records these values and returns at once. A refused login and a refused TCP
// connection must go through the same schedule, and the error of the last attempt is what Start
// returns.
TEST_F(MqttTransportTest, StartRetriesNineTimesWithSquareSleepsAndReturnsLastError) {
  const int deadPort = testsupport::FreeLoopbackPort();
  struct Case {
    int line;
    std::string uri;
    std::string password;
    std::string errorPart;
  } cases[] = {
      {__LINE__, "", "wrong-password", "Connection Refused: not authorised."},
      {__LINE__, "tcp://127.0.0.1:" + std::to_string(deadPort), kPassword, "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sleeper = std::make_shared<FakeSleeper>();
    LogCapture caseLogs;
    MakeTransport(FastOptions(), c.password, c.uri);
    Error e = transport->Start();
    EXPECT_THAT(e.Text(), ::testing::HasSubstr(c.errorPart));
    EXPECT_FALSE(transport->IsConnected());
    std::vector<std::chrono::milliseconds> want;
    std::vector<std::string> wantLines{"<MqttAd> Connecting to MQTT broker "};
    for (int n = 1; n <= 9; ++n) {
      want.push_back(std::chrono::seconds(n * n));
      wantLines.push_back("<MqttAd> Connection failed , retrying after " + std::to_string(n * n) +
                          " sec.... ");
    }
    EXPECT_EQ(sleeper->Sleeps(), want);
    std::vector<std::string> startLines;
    for (const std::string& t : caseLogs.Texts(info)) {
      // Keeps the lines that begin with Connecting or Connection and leaves out other info lines,
      // so the comparison fixes the number and the order of the attempts.
      if (t.starts_with("<MqttAd> Conn")) {
        startLines.push_back(t);
      }
    }
    EXPECT_THAT(startLines, ElementsAreArray(wantLines));
    transport.reset();
  }
}

// A stop ends Start's attempt or its sleep at once (the service's stop signal reaches it this
// way), and no background attempts follow.
TEST_F(MqttTransportTest, StopEndsStartDuringAnAttemptOrASleep) {
  const int port = testsupport::FreeLoopbackPort();
  testsupport::SilentListener silent("::1", port);
  ASSERT_TRUE(silent.Ok());
  struct Case {
    int line;
    std::string uri;
    // Log line after which the stop comes.
    std::string stopAfter;
  } cases[] = {
      // Refused at once: Start sleeps 4 s after its second attempt.
      {__LINE__, "tcp://127.0.0.1:" + std::to_string(port),
       "<MqttAd> Connection failed , retrying after 4 sec.... "},
      // Never answered: the first attempt waits 3 s for the address.
      {__LINE__, "tcp://[::1]:" + std::to_string(port), "<MqttAd> Connecting to MQTT broker "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture caseLogs;
    MqttTransportOptions o = FastOptions();
    // The fake sleeper returns at once and would leave no sleep for the stop to interrupt.
    o.sleeper = std::make_shared<RealSleeper>();
    MakeTransport(o, kPassword, c.uri);
    std::stop_source stopper;
    auto started =
        std::async(std::launch::async, [&] { return transport->Start(stopper.get_token()); });
    // The log line shows that Start has reached the attempt or the sleep which the stop is meant
    // to end.
    ASSERT_TRUE(caseLogs.WaitFor(info, c.stopAfter, 10s));
    stopper.request_stop();
    // 2 s is less than both waits, the 4 s sleep and the 3 s for a silent address, so returning in
    // time proves that the wait was cut short.
    ASSERT_EQ(started.wait_for(2s), std::future_status::ready) << "Start still running";
    EXPECT_EQ(started.get().Text(), "connection attempts stopped");
    EXPECT_FALSE(transport->IsConnected());
    transport.reset();
    // Checked after the reset, when the transport is gone and can add no more lines. A retry after
    // 9 s would mean that a third attempt had been made and had failed.
    EXPECT_EQ(caseLogs.CountStartingWith(info, "<MqttAd> Reconnection failed"), 0);
    EXPECT_EQ(caseLogs.CountStartingWith(info, "<MqttAd> Connection failed , retrying after 9"), 0);
  }
}

// After the failed Start the background delay is at least one minute. Destruction has to interrupt
// that wait, since sitting it out would go far beyond the 2 s allowed here.
TEST_F(MqttTransportTest, GivenUpTransportStopsPromptlyWhileRetryingInTheBackground) {
  MqttTransportOptions o = FastOptions();
  o.backgroundMinDelay = std::chrono::minutes(1);
  o.backgroundMaxDelay = std::chrono::minutes(10);
  o.startFailRetryCount = 2;
  MakeTransport(o, "wrong-password");
  EXPECT_TRUE(transport->Start());
  const auto begin = std::chrono::steady_clock::now();
  transport.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST_F(MqttTransportTest, SubscribedTopicsReceiveAndTheEmptyTopicDoesNothing) {
  StartTransport();
  auto ch = Register("ch1");
  // The empty topic counts as success but sends nothing, which is why only one Subscribing line is
  // expected for the two calls.
  EXPECT_FALSE(transport->Subscribe(""));
  EXPECT_FALSE(transport->Subscribe(kAdapterCmd));
  EXPECT_TRUE(logs.Has(debug, std::string("<MqttAd> Subscribing to topic:") + kAdapterCmd));
  EXPECT_EQ(logs.CountStartingWith(debug, "<MqttAd> Subscribing to topic:"), 1);

  StartHub();
  const std::string payload = Envelope("cmd.app.get_state", "vexo");
  HubPublish(kAdapterCmd, payload);
  auto m = ch->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, kAdapterCmd);
  EXPECT_EQ(m->Addr->ResourceType, "ad");
  EXPECT_EQ(m->Addr->ResourceName, "vexo");
  EXPECT_EQ(m->Payload->Type, "cmd.app.get_state");
  EXPECT_EQ(m->Payload->Service, "vexo");
  EXPECT_TRUE(logs.Has(trace, std::string("<MqttAd> New msg from TOPIC: ") + kAdapterCmd));
  // Only the real topic reached the broker.
  EXPECT_EQ(broker.Log().find("\t (QoS"), std::string::npos);
}

// The session is a clean one, so the restarted broker knows nothing of the earlier subscription.
// The message can arrive only if the transport subscribes again by itself.
TEST_F(MqttTransportTest, ResubscribesAfterTheBrokerRestarts) {
  StartTransport();
  auto ch = Register("ch1");
  ASSERT_FALSE(transport->Subscribe(kAdapterCmd));

  ASSERT_TRUE(broker.Restart()) << broker.Log();
  ASSERT_TRUE(connections.ReceiveFor(10s)) << "no reconnection";
  EXPECT_TRUE(logs.WaitForPrefix(err, "<MqttAd> Connection lost with MQTT broker . Error : "));
  EXPECT_EQ(logs.CountStartingWith(info, "<MqttAd> Connection established with MQTT broker ."), 2);

  // The hub joins after the restart, so it has no connection of its own to recover.
  StartHub();
  HubPublish(kAdapterCmd, Envelope("cmd.app.get_state", "vexo"));
  auto m = ch->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload->Type, "cmd.app.get_state");
}

TEST_F(MqttTransportTest, TimedOutSubscriptionIsNotRenewedAfterReconnection) {
  StartTransport();
  auto ch = Register("ch1");
  ASSERT_FALSE(transport->Subscribe(kAdapterCmd));

  // A paused broker keeps the connection but answers nothing, so Subscribe runs into its 2 s
  // timeout.
  broker.Pause();
  Error e = transport->Subscribe(kDiscoveryCmd);
  broker.Resume();
  EXPECT_EQ(e.Text(), "subscribe timed out");
  EXPECT_TRUE(logs.Has(err, "<MqttAd> Subscribe operation timed out"));

  // The broker may have handled the late request once it was resumed. After the restart it holds
  // just what the transport asks for on reconnecting, and that must not include the discovery
  // topic.
  ASSERT_TRUE(broker.Restart()) << broker.Log();
  ASSERT_TRUE(connections.ReceiveFor(10s)) << "no reconnection";
  StartHub();
  // Arrival order is kept, so a first message on the adapter topic shows the discovery one
  // was not delivered.
  HubPublish(kDiscoveryCmd, Envelope("cmd.discovery.request", "system"));
  HubPublish(kAdapterCmd, Envelope("cmd.app.get_state", "vexo"));
  auto m = ch->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, kAdapterCmd);
}

TEST_F(MqttTransportTest, InvalidFilterIsRefusedByTheClientAndNotRenewedAfterReconnection) {
  StartTransport();
  auto ch = Register("ch1");
  ASSERT_FALSE(transport->Subscribe(kAdapterCmd));
  // In MQTT the # wildcard may stand only as the last level of a filter, so one in the middle is
  // invalid.
  const std::string invalid = "pt:j1/#/rt:ad";
  Error e = transport->Subscribe(invalid);
  EXPECT_TRUE(e);
  EXPECT_TRUE(logs.Has(err, "<MqttAd> Can't subscribe. Error :" + e.Text()));
  // Refused before it reached the broker: the connection is untouched.
  EXPECT_TRUE(transport->IsConnected());

  ASSERT_TRUE(broker.Restart()) << broker.Log();
  ASSERT_TRUE(connections.ReceiveFor(10s)) << "no reconnection";
  StartHub();
  HubPublish(kAdapterCmd, Envelope("cmd.app.get_state", "vexo"));
  ASSERT_TRUE(ch->ReceiveFor(10s));
  // A failed renewal is logged without the <MqttAd> prefix, so this count leaves out the line of
  // the refused call above and catches only an attempt to renew the filter.
  EXPECT_EQ(logs.CountStartingWith(err, "Can't subscribe. Error :"), 0);
  EXPECT_EQ(broker.Log().find(invalid), std::string::npos) << "sent to the broker";
}

// A channel gets a message when its topic filter, service and type all accept it, with * accepting
// any service or type. The cases change one of these at a time: Vexo fails because the service is
// compared with case, get_manifest fails on the type, and the extra rn:x level fails because the
// discovery filter has no wildcard.
TEST_F(MqttTransportTest, FansOutToChannelsWhoseFilterAccepts) {
  StartTransport();
  auto all = Register("all");
  auto discovery = std::make_shared<MessageCh>(10);
  transport->RegisterChannelWithFilter("discovery", discovery, kDiscoveryCmd, "*", "*");
  // Registering again without a filter keeps the stored filter.
  auto discovery2 = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("discovery", discovery2);
  auto state = std::make_shared<MessageCh>(10);
  transport->RegisterChannelWithFilter("state", state, "pt:j1/mt:cmd/+/rn:vexo/#", "vexo",
                                       "cmd.app.get_state");
  // Wide enough to bring in every case, so that the registered filters alone decide who gets what.
  ASSERT_FALSE(transport->Subscribe("pt:j1/#"));
  StartHub();

  struct Case {
    int line;
    const char* topic;
    const char* type;
    const char* service;
    bool toDiscovery;
    bool toState;
  } cases[] = {
      {__LINE__, kDiscoveryCmd, "cmd.discovery.request", "system", true, false},
      {__LINE__, kAdapterCmd, "cmd.app.get_state", "vexo", false, true},
      {__LINE__, kAdapterCmd, "cmd.app.get_state", "Vexo", false, false},
      {__LINE__, kAdapterCmd, "cmd.app.get_manifest", "vexo", false, false},
      {__LINE__, kSpeakerCmd, "cmd.app.get_state", "vexo", false, true},
      {__LINE__, "pt:j1/mt:cmd/rt:discovery/rn:x", "cmd.discovery.request", "system", false, false},
  };
  for (const Case& c : cases) {
    // The case's line number travels as the message value, which lets the lists below tell which
    // cases reached a channel.
    HubPublish(c.topic, Envelope(c.type, c.service, std::to_string(c.line)));
  }
  // A last message that only "all" takes: once it is there, every fan-out before it is done.
  HubPublish("pt:j1/mt:evt/rt:ad/rn:other/ad:1", Envelope("evt.end", "none"));
  // All six cases and the end message fit into the ten places of this channel, so nothing is lost
  // while the test is still publishing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = all->ReceiveFor(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Topic, c.topic);
  }
  ASSERT_TRUE(all->ReceiveFor(10s));

  // Drains without waiting. That is enough because the end message has already passed through the
  // fan-out.
  auto lines = [](MessageCh& ch) {
    std::vector<std::string> out;
    while (auto m = ch.ReceiveFor(0ms)) {
      out.push_back(std::get<std::string>(m->Payload->Value));
    }
    return out;
  };
  std::vector<std::string> wantDiscovery, wantState;
  for (const Case& c : cases) {
    if (c.toDiscovery) {
      wantDiscovery.push_back(std::to_string(c.line));
    }
    if (c.toState) {
      wantState.push_back(std::to_string(c.line));
    }
  }
  // The replacement channel must show the filter of the first registration, which gives it the
  // first case only. The replaced channel stays empty.
  EXPECT_THAT(lines(*discovery2), ElementsAreArray(wantDiscovery));
  EXPECT_THAT(lines(*discovery), ::testing::IsEmpty());
  EXPECT_THAT(lines(*state), ElementsAreArray(wantState));
}

// Channels are served one after another in name order. The first message waits 300 ms for a reader
// of a-slow, is given up there and then goes to b-fast. The second finds the test already
// receiving on a-slow, so both channels get it.
TEST_F(MqttTransportTest, ChannelNotReadInTimeMissesTheMessageWhileOthersGetIt) {
  StartTransport();
  // Names chosen so that the slow channel is served first.
  auto slow = Register("a-slow", 0);
  auto fast = Register("b-fast", 1);
  ASSERT_FALSE(transport->Subscribe(kAdapterCmd));
  StartHub();

  HubPublish(kAdapterCmd, Envelope("cmd.app.get_state", "vexo", "first"));
  auto m = fast->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::string>(m->Payload->Value), "first");
  // The line is written before b-fast is served, so it needs no waiting once the message has
  // arrived.
  EXPECT_TRUE(logs.Has(info, "<MqttAd> Channel is not read for 0.3"));

  HubPublish(kAdapterCmd, Envelope("cmd.app.get_state", "vexo", "second"));
  m = slow->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::string>(m->Payload->Value), "second");
  ASSERT_TRUE(fast->ReceiveFor(10s));
}

// A trailing slash makes the topic an invalid address, and that message is lost as a whole. A
// payload that is not JSON still comes through with its parsed address and an otherwise empty
// message, so the reader has to cope with an empty type.
TEST_F(MqttTransportTest, BadTopicIsDroppedAndUnreadablePayloadIsDelivered) {
  StartTransport();
  auto ch = Register("ch1");
  ASSERT_FALSE(transport->Subscribe("pt:j1/#"));
  StartHub();

  HubPublish(std::string(kAdapterCmd) + "/", Envelope("cmd.app.get_state", "vexo"));
  HubPublish(kAdapterCmd, "this is not json");
  // The first message to arrive is the second one published, which shows that the one with the bad
  // topic was dropped.
  auto m = ch->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_TRUE(logs.Has(err, "<MqttAd> Error processing address :Incorrectly formatted address"));
  EXPECT_EQ(m->Topic, kAdapterCmd);
  EXPECT_EQ(m->Addr->MsgType, "cmd");
  EXPECT_EQ(m->Payload->Type, "");
  EXPECT_EQ(m->Payload->Service, "");
  EXPECT_EQ(m->Payload->UID, "");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m->Payload->Value));
}

TEST_F(MqttTransportTest, PublishesToAnAddressAndToATextTopic) {
  StartTransport();
  StartHub();
  ASSERT_TRUE(hub->Subscribe("#")) << hub->LastError();

  QuonMessage msg = NewMessage("evt.app.state_report", "vexo", "string", std::string("RUNNING"),
                               std::nullopt, std::nullopt, nullptr);
  auto [json, jsonErr] = msg.SerializeToJson();
  ASSERT_FALSE(jsonErr);

  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "ad";
  addr.ResourceName = "vexo";
  addr.ResourceAddress = "1";
  EXPECT_FALSE(transport->Publish(addr, msg));
  // Publish takes the address by reference and fills in the payload type, so the caller's object
  // has changed after the call.
  EXPECT_EQ(addr.PayloadType, "j1");
  EXPECT_FALSE(transport->PublishToTopic("some/text/topic", msg));

  // Both publications carry the same JSON and arrive in the order they were sent.
  auto got = hub->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "pt:j1/mt:evt/rt:ad/rn:vexo/ad:1");
  EXPECT_EQ(got->payload, json);
  got = hub->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "some/text/topic");
  EXPECT_EQ(got->payload, json);
  EXPECT_TRUE(logs.Has(trace, "<MqttAd> Publishing msg to topic:some/text/topic"));

  // An unlisted resource type writes the empty topic, which the client refuses to send; the
  // caller hears nothing of it.
  Address unlisted;
  unlisted.ResourceType = "thing";
  EXPECT_FALSE(transport->Publish(unlisted, msg));
  EXPECT_TRUE(logs.Has(trace, "<MqttAd> Publishing msg to topic:"));
}

TEST_F(MqttTransportTest, PublishFailsOnlyWhenTheEnvelopeHasNoJsonForm) {
  StartTransport();
  StartHub();
  ASSERT_TRUE(hub->Subscribe("#")) << hub->LastError();
  // JSON has no number for infinity, so this message cannot be serialised and the error comes back
  // before anything is sent.
  QuonMessage bad =
      NewMessage("evt.x.report", "vexo", "float", std::numeric_limits<double>::infinity(),
                 std::nullopt, std::nullopt, nullptr);
  EXPECT_TRUE(transport->PublishToTopic("bad/topic", bad));
  QuonMessage good = NewMessage("evt.x.report", "vexo", "int", std::int64_t{1}, std::nullopt,
                                std::nullopt, nullptr);
  EXPECT_FALSE(transport->PublishToTopic("good/topic", good));
  // The first message the hub sees is the good one, so nothing was published on bad/topic.
  auto got = hub->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "good/topic");
}

TEST_F(MqttTransportTest, RespondsOnlyToRequestsWithAResponseTopic) {
  StartTransport();
  StartHub();
  ASSERT_TRUE(hub->Subscribe("#")) << hub->LastError();

  QuonMessage request = NewMessage("cmd.app.get_state", "vexo", "null", std::monostate{},
                                   std::nullopt, std::nullopt, nullptr);
  QuonMessage response = NewMessage("evt.app.state_report", "vexo", "string",
                                    std::string("RUNNING"), std::nullopt, std::nullopt, &request);
  // The request names no response topic yet, so there is nowhere to send the answer and an error
  // is returned.
  EXPECT_TRUE(transport->RespondToRequest(request, response));

  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  EXPECT_FALSE(transport->RespondToRequest(request, response));
  auto got = hub->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, request.ResponseToTopic);
  EXPECT_EQ(got->payload, response.SerializeToJson().value);
}

TEST_F(MqttTransportTest, TopicSubscribedWhileDisconnectedIsSubscribedOnceTheBrokerComesUp) {
  broker.Stop();
  MqttTransportOptions o = FastOptions();
  // Three attempts have two sleeps between them, 1 s and 4 s; the third failure makes Start
  // return.
  o.startFailRetryCount = 3;
  MakeTransport(o);
  EXPECT_TRUE(transport->Start());
  EXPECT_EQ(sleeper->Sleeps(), (std::vector<std::chrono::milliseconds>{1s, 4s}));
  auto ch = Register("ch1");
  // The call fails for lack of a connection, yet the topic is remembered and subscribed at the
  // next one. A topic that the broker refuses or that times out is not kept in this way.
  Error e = transport->Subscribe(kAdapterCmd);
  EXPECT_TRUE(e);
  EXPECT_TRUE(logs.Has(err, "<MqttAd> Can't subscribe. Error :" + e.Text()));
  // The background attempts go on and say so.
  ASSERT_TRUE(logs.WaitForPrefix(info, "<MqttAd> Reconnection failed :"));

  ASSERT_TRUE(broker.Start()) << broker.Log();
  // Start never connected, so this first entry can only come from the background attempts.
  ASSERT_TRUE(connections.ReceiveFor(10s)) << "no connection in the background";
  EXPECT_TRUE(transport->IsConnected());
  StartHub();
  HubPublish(kAdapterCmd, Envelope("cmd.app.get_state", "vexo"));
  auto m = ch->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, kAdapterCmd);
}

// The service stops the transport before it destroys what the connected listeners reach: once
// Stop returns no listener runs again and what they held is released, on the caller's thread.
TEST_F(MqttTransportTest, StopDisconnectsAndDropsTheListeners) {
  StartTransport();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  // After the move below, the listener holds the only strong reference, so watch expires exactly
  // when the transport destroys that listener.
  transport->OnConnected([held = std::move(held)] { ++*held; });
  auto ch = Register("ch1");
  ASSERT_FALSE(transport->Subscribe(kAdapterCmd));

  transport->Stop();
  EXPECT_TRUE(watch.expired()) << "a listener still holds what it reaches";
  EXPECT_FALSE(transport->IsConnected());
  // The broker writes its log in its own time, so the line is waited for and not just looked up.
  EXPECT_TRUE(WaitForBrokerLog(broker, "Received DISCONNECT from vexo-test", 1, 10s));
  // Publishing afterwards drops quietly; a second Stop is harmless.
  EXPECT_FALSE(transport->PublishToTopic(
      "after/stop", NewMessage("evt.x.report", "vexo", "null", std::monostate{}, std::nullopt,
                               std::nullopt, nullptr)));
  transport->Stop();
  EXPECT_EQ(broker.Log().find("after/stop"), std::string::npos);
}

// A reader that stops reading must not cost the connection: the network thread keeps
// answering, acknowledging and pinging while the inbound queue (100 deep) overflows. The oldest
// waiting messages make room for new ones, each drop logged with its topic.
TEST_F(MqttTransportTest, FullInboundQueueDropsTheOldestWithoutLosingTheConnection) {
  MqttTransportOptions o = FastOptions();
  // The broker drops a silent client after 1.5 keep-alives, here 7.5 s, which keeps the wait for
  // two pings short.
  o.keepAlive = 5s;
  // The delivery thread waits for the stuck reader all through the test.
  o.receiveChTimeout = 120s;
  MakeTransport(o);
  ASSERT_FALSE(transport->Start());
  ASSERT_TRUE(connections.ReceiveFor(10s));
  auto stuck = Register("stuck", 1);
  ASSERT_FALSE(transport->Subscribe(kAdapterCmd));
  StartHub();

  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) {
    // Publishes without waiting for each message to finish, so that the 300 messages come in
    // quickly.
    ASSERT_TRUE(hub->PublishNoWait(kAdapterCmd, Envelope("cmd.x.y", "vexo", std::to_string(i))))
        << hub->LastError();
  }
  // One message goes into the channel, the next stays in the delivery thread's hands, 100
  // wait in the queue: the other 198 are dropped.
  const std::string dropLine =
      std::string("<MqttAd> Inbound queue is full, dropped oldest msg from TOPIC: ") + kAdapterCmd +
      " , drops so far: ";
  // Each drop line carries a running total, so the line ending in 198 shows that the last expected
  // drop has happened.
  ASSERT_TRUE(logs.WaitFor(err, dropLine + "198", 20s))
      << logs.CountStartingWith(err, dropLine) << " drops";

  // Two keep-alive rounds while nobody reads: past the broker's limit of 1.5 keep-alives.
  ASSERT_TRUE(WaitForBrokerLog(broker, "Received PINGREQ from vexo-test", 2, 20s));
  EXPECT_TRUE(transport->IsConnected());
  EXPECT_EQ(logs.CountStartingWith(err, "<MqttAd> Connection lost"), 0);
  EXPECT_THAT(broker.Log(), ::testing::Not(::testing::HasSubstr("exceeded timeout")));

  // The reader resumes: what was kept comes in arrival order, the newest included, and new
  // messages flow again.
  std::vector<int> got;
  // Two seconds without a message count as the end of the backlog.
  while (auto m = stuck->ReceiveFor(2s)) {
    got.push_back(std::stoi(std::get<std::string>(m->Payload->Value)));
  }
  // One from the channel, one from the delivery thread and 100 from the queue make 102.
  EXPECT_EQ(got.size(), 102U);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  ASSERT_FALSE(got.empty());
  // Dropping the oldest means that the last message sent, 299, must have survived.
  EXPECT_EQ(got.back(), kSent - 1);
  EXPECT_EQ(logs.CountStartingWith(err, dropLine), 198);

  HubPublish(kAdapterCmd, Envelope("cmd.x.y", "vexo", "after"));
  auto m = stuck->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::string>(m->Payload->Value), "after");
  // Still the one connection of the start: the transport never had to reconnect.
  EXPECT_EQ(logs.CountStartingWith(info, "<MqttAd> Connection established with MQTT broker ."), 1);
}

// An envelope of exactly `size` bytes whose string value is `tag` padded with spaces.
// An envelope of exactly `size` bytes whose string value is `tag` padded with blanks, and that
// value (the envelope's time stamp varies in length, so the padding is only known here).
struct SizedEnvelope {
  std::string json;
  std::string value;
};

// Pads the value inside its quotes. With the tag at, the insertion point is the opening quote plus
// 1 plus 2, which is the closing quote, so the blanks go in front of it. A blank needs no escaping
// and adds exactly one byte. The size must be no smaller than the unpadded envelope, because the
// subtraction is unsigned, and the quoted tag must not occur earlier in the JSON.
SizedEnvelope EnvelopeOfSize(const std::string& tag, std::size_t size) {
  std::string json = Envelope("cmd.x.y", "vexo", tag);
  const std::string quoted = "\"" + tag + "\"";
  const std::size_t at = json.find(quoted);
  EXPECT_NE(at, std::string::npos);
  EXPECT_LE(json.size(), size);
  const std::string padding(size - json.size(), ' ');
  json.insert(at + 1 + tag.size(), padding);
  return {json, tag + padding};
}

// A payload over 256 KiB is dropped as it arrives, with one error line; one of exactly 256 KiB
// is delivered.
TEST_F(MqttTransportTest, PayloadOver256KiBIsDroppedBeforeItIsQueued) {
  StartTransport();
  auto ch = Register("ch1");
  ASSERT_FALSE(transport->Subscribe(kAdapterCmd));
  StartHub();

  constexpr std::size_t kLimit = 256 * 1024;
  const SizedEnvelope atLimit = EnvelopeOfSize("at", kLimit);
  // The oversized message goes out first, so receiving the one at the limit as the first message
  // shows that the other was dropped and not merely delayed.
  HubPublish(kAdapterCmd, EnvelopeOfSize("over", kLimit + 1).json);
  HubPublish(kAdapterCmd, atLimit.json);
  HubPublish(kAdapterCmd, Envelope("cmd.x.y", "vexo", "small"));
  auto m = ch->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::string>(m->Payload->Value), atLimit.value);
  m = ch->ReceiveFor(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::string>(m->Payload->Value), "small");
  EXPECT_TRUE(logs.Has(err, std::string("<MqttAd> Inbound message too large, dropped msg from "
                                        "TOPIC: ") +
                                kAdapterCmd + " , size: 262145 bytes (limit 262144)"));
  EXPECT_EQ(logs.CountStartingWith(err, "<MqttAd> Inbound message too large"), 1);
  EXPECT_TRUE(transport->IsConnected());
}

// The inbound queue holds at most 4 MiB as well as 100 messages: beyond that the oldest waiting
// messages make room, each logged as for the count limit.
TEST_F(MqttTransportTest, InboundQueueIsBoundedInBytesDroppingTheOldest) {
  MqttTransportOptions o = FastOptions();
  o.receiveChTimeout = 120s;
  MakeTransport(o);
  ASSERT_FALSE(transport->Start());
  ASSERT_TRUE(connections.ReceiveFor(10s));
  auto stuck = Register("stuck", 1);
  ASSERT_FALSE(transport->Subscribe(kAdapterCmd));
  StartHub();

  // The first message goes into the channel, the second stays in the delivery thread's hands:
  // from then on everything waits in the queue.
  const std::string newMsg = std::string("<MqttAd> New msg from TOPIC: ") + kAdapterCmd;
  HubPublish(kAdapterCmd, Envelope("cmd.x.y", "vexo", "first"));
  // Waiting for the line of each message before publishing the next keeps these two out of the
  // queue, so the byte count below starts from an empty one.
  ASSERT_TRUE(logs.WaitForCount(trace, newMsg, 1));
  HubPublish(kAdapterCmd, Envelope("cmd.x.y", "vexo", "second"));
  ASSERT_TRUE(logs.WaitForCount(trace, newMsg, 2));

  // 200 KiB each with their topic: 20 fit in 4 MiB.
  constexpr int kBig = 30;
  // The queue counts topic and payload together. sizeof includes the terminating null, which the +
  // 1 gives back, so 31 bytes of topic and 204769 of payload make 204800. 4 MiB is 4194304 bytes,
  // room for 20 of these but not 21.
  constexpr std::size_t kBigSize = 200 * 1024 - sizeof("pt:j1/mt:cmd/rt:ad/rn:vexo/ad:1") + 1;
  for (int i = 0; i < kBig; ++i) {
    HubPublish(kAdapterCmd, EnvelopeOfSize(std::to_string(i), kBigSize).json);
  }
  const std::string dropLine =
      std::string("<MqttAd> Inbound queue is full, dropped oldest msg from TOPIC: ") + kAdapterCmd +
      " , drops so far: ";
  // Of the 30 big messages 20 fit, so the tenth drop is the last one.
  ASSERT_TRUE(logs.WaitFor(err, dropLine + "10", 20s))
      << logs.CountStartingWith(err, dropLine) << " drops";

  std::vector<std::string> got;
  while (auto m = stuck->ReceiveFor(2s)) {
    const std::string& v = std::get<std::string>(m->Payload->Value);
    // Cuts the padding off and leaves the tag. The values first and second hold no blank, so find
    // gives npos and substr returns them whole.
    got.push_back(v.substr(0, v.find(' ')));
  }
  std::vector<std::string> want{"first", "second"};
  // The survivors are the newest twenty, numbers 10 to 29, behind the two messages that had
  // already left the queue.
  for (int i = kBig - 20; i < kBig; ++i) {
    want.push_back(std::to_string(i));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(logs.CountStartingWith(err, dropLine), 10);
  EXPECT_TRUE(transport->IsConnected());
}

// Answers Mosquitto never gives: a refused subscription (granted QoS 0x80) and a connection
// that goes while a subscription waits for its answer.
class ScriptedBrokerTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    transport.reset();
    if (HasFailure()) {
      std::cerr << "---- transport log ----\n" << logs.Dump();
    }
  }

  void StartTransport() {
    // The reconnect delays are kept short because each of these tests drops the connection and
    // waits for the next one.
    MqttTransportOptions o;
    o.sleeper = std::make_shared<FakeSleeper>();
    o.subscribeTimeout = 5s;
    o.reconnectMinDelay = 50ms;
    o.reconnectMaxDelay = 200ms;
    transport = NewMqttTransport(broker.Uri(), "vexo-test", kUser, kPassword, true, 1, 1, o);
    transport->OnConnected([this] { connections.TrySend(1); });
    ASSERT_FALSE(transport->Start());
    ASSERT_TRUE(connections.ReceiveFor(10s));
  }

  LogCapture logs;
  ScriptedBroker broker;
  Channel<int> connections{100};
  std::unique_ptr<MqttTransport> transport;
};

TEST_F(ScriptedBrokerTransportTest, RefusedSubscriptionIsReturnedAndNotRenewed) {
  // Has to be set before the subscription is sent, since the broker decides its answer when the
  // request arrives.
  broker.Refuse("refused/topic");
  StartTransport();
  ASSERT_FALSE(transport->Subscribe("granted/topic"));
  Error e = transport->Subscribe("refused/topic");
  EXPECT_EQ(e.Text(), "broker refused the subscription to refused/topic");
  EXPECT_TRUE(logs.Has(err, "<MqttAd> Can't subscribe. Error :" + e.Text()));

  broker.DropClient();
  ASSERT_TRUE(connections.ReceiveFor(10s)) << "no reconnection";
  EXPECT_TRUE(logs.WaitForPrefix(err, "<MqttAd> Connection lost with MQTT broker . Error : "));
  using Topics = std::vector<std::vector<std::string>>;
  // Only the granted topic is asked for again; a refused one is forgotten.
  EXPECT_EQ(broker.Subscribes(1), (Topics{{"granted/topic"}}));
}

TEST_F(ScriptedBrokerTransportTest, SubscriptionCutOffByALostConnectionIsRenewed) {
  broker.Hold("held/topic");
  StartTransport();
  auto pending = std::async(std::launch::async, [&] { return transport->Subscribe("held/topic"); });
  // The connection may be dropped only after the request has reached the broker. Otherwise the
  // call could fail for lack of a connection instead of being cut off while it waits.
  ASSERT_TRUE(broker.WaitForSubscribes(0, 1));
  broker.DropClient();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "still waiting after the loss";
  Error e = pending.get();
  // The text tells this ending from the 5 s timeout, after which the topic would not be renewed.
  EXPECT_EQ(e.Text(), "connection lost before the broker answered");
  EXPECT_TRUE(logs.Has(err, "<MqttAd> Can't subscribe. Error :" + e.Text()));
  // Subscribed again with the next connection (whose answer is held as well).
  ASSERT_TRUE(broker.WaitForSubscribes(1, 1));
  using Topics = std::vector<std::vector<std::string>>;
  EXPECT_EQ(broker.Subscribes(1), (Topics{{"held/topic"}}));
}

TEST_F(ScriptedBrokerTransportTest, RefusedResubscriptionIsLoggedAndListenersStillRun) {
  StartTransport();
  ASSERT_FALSE(transport->Subscribe("a/topic"));
  ASSERT_FALSE(transport->Subscribe("b/topic"));
  // Set only after b/topic was granted once, so the topic is on record and the refusal meets the
  // renewal. The client learns of it through the log alone, as no caller is waiting.
  broker.Refuse("b/topic");
  broker.DropClient();
  // The listener runs even though one of the two topics was refused.
  ASSERT_TRUE(connections.ReceiveFor(10s)) << "listener not run after the reconnection";
  // Every recorded topic in one request.
  using Topics = std::vector<std::vector<std::string>>;
  EXPECT_EQ(broker.Subscribes(1), (Topics{{"a/topic", "b/topic"}}));
  // The renewal writes this line without the <MqttAd> prefix that a failed Subscribe call has.
  EXPECT_TRUE(logs.Has(err, "Can't subscribe. Error :broker refused the subscription to b/topic"));
}

}  // namespace
}  // namespace quonkit
