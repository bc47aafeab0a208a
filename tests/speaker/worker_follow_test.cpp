// How a worker follows its speaker to a new address: three exchanges in a row without an answer
// tell the locator once, an answer tells it the speaker is back, and a command that reached
// nobody waits while the speaker is looked for and then runs where it was found, exactly once.
// An answer that names another speaker makes it lost at once, and nothing of it is kept.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "push/push_service.h"
#include "speaker/locator.h"
#include "speaker/worker.h"
#include "tests/speaker/worker_fixture.h"

namespace vexo::speaker::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> VolumePosts(const tools::SpeakerSim& sim) {
  std::vector<std::string> out;
  for (const tools::SimRequest& r : sim.Requests()) {
    if (r.method == "POST" && r.path == "/volume") {
      out.push_back(r.body);
    }
  }
  return out;
}

class WorkerFollowTest : public WorkerTest {
 protected:
  void SetUp() override {
    // Hung exchanges end quickly here; a real speaker gets the full time-outs.
    deps_.http.connectTimeout = 500ms;
    deps_.http.totalTimeout = 500ms;
    deps_.locator = &locator_;
    WorkerTest::SetUp();
    ip_ = sim_->Address();
  }

  // The speaker leaves its address: connections there are refused from now on.
  void Unplug() { sim_.reset(); }

  // A speaker with the same device id at `address` (a new one when empty).
  std::unique_ptr<tools::SpeakerSim> PlugIn(const std::string& address = "") {
    if (address.empty()) {
      return testsupport::StartSpeaker(kId);
    }
    tools::SpeakerSimOptions opts;
    opts.address = address;
    opts.port = 8090;
    opts.deviceId = kId;
    auto sim = std::make_unique<tools::SpeakerSim>(opts);
    EXPECT_FALSE(sim->Start());
    return sim;
  }

  // Polls `n` times and waits until every poll has failed.
  void FailingPolls(int n) {
    const std::string line = "Cant get states from device " + ip_;
    const int before = log_.CountStartingWith(spdlog::level::err, line);
    for (int i = 1; i <= n; ++i) {
      worker_->Poll();
      ASSERT_TRUE(log_.WaitForCount(spdlog::level::err, line, before + i));
    }
  }

  FakeLocator locator_;
  std::string ip_;
};

TEST_F(WorkerFollowTest, OnlyThreeExchangesInARowWithoutAnswerTellTheLocator) {
  // Error pages are answers: a speaker that says 500 is where we think it is.
  sim_->FailNext("/now_playing", 500, 4);
  for (int i = 0; i < 4; ++i) {
    worker_->Poll();
    Settle();
  }
  EXPECT_THAT(locator_.Calls(), IsEmpty());

  Unplug();
  FailingPolls(2);
  EXPECT_THAT(locator_.Calls(), IsEmpty());
  FailingPolls(1);
  ASSERT_TRUE(locator_.WaitForCalls(1));
  // Still missing: told once, not at every failure.
  FailingPolls(2);
  EXPECT_THAT(locator_.Calls(), ElementsAre("lost " + std::string(kId) + " " + ip_));

  // Back where it was: one answer is enough.
  sim_ = PlugIn(ip_);
  worker_->Poll();
  ASSERT_TRUE(locator_.WaitForCalls(2));
  EXPECT_THAT(locator_.Calls(),
              ElementsAre("lost " + std::string(kId) + " " + ip_, "answering " + std::string(kId)));
}

TEST_F(WorkerFollowTest, ACommandThatReachedNobodyRunsAtTheAddressTheSpeakerIsFoundAt) {
  Unplug();
  const std::string first = Send("cmd.volume.set", "int", "44");
  // The command's own failure and two quick reads a second apart make the speaker lost at once,
  // without waiting for three polling periods.
  ASSERT_TRUE(locator_.WaitForCalls(1));
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(1000ms, 1000ms));
  const std::string second = Send("cmd.volume.set", "int", "45");

  auto moved = PlugIn();
  ASSERT_NE(moved, nullptr);
  worker_->MoveTo(moved->Address());
  worker_->SearchEnded();

  auto reply = published_.WaitForReply(first, "evt.volume.report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Val(), 44);
  reply = published_.WaitForReply(second, "evt.volume.report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Val(), 45);
  // In arrival order, each once, after a fresh read of the speaker's state.
  EXPECT_THAT(VolumePosts(*moved), ElementsAre("<volume>44</volume>", "<volume>45</volume>"));
  const auto requests = moved->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/now_playing");
  EXPECT_EQ(requests[1].path, "/volume");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_TRUE(log_.Has(spdlog::level::info, "Speaker " + std::string(kId) +
                                                " does not answer: cmd.volume.set waits while it "
                                                "is looked for"));
  // Found and answering: the locator hears it.
  ASSERT_TRUE(locator_.WaitForCalls(2));
  EXPECT_EQ(locator_.Calls().back(), "answering " + std::string(kId));
}

TEST_F(WorkerFollowTest, WhileACommandIsHeldOnlyAMoveRunsAndThenTheQueueInOrder) {
  Unplug();
  const std::string held = Send("cmd.volume.set", "int", "12");
  ASSERT_TRUE(locator_.WaitForCalls(1));
  // Back where it was (a reboot): a poll and a command wait behind the held command.
  sim_ = PlugIn(ip_);
  worker_->Poll();
  const std::string later = Send("cmd.volume.get_report", "null", "");
  worker_->SearchEnded();
  auto reply = published_.WaitForReply(later, "evt.volume.report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(published_.WithCorid(held).size(), 1u);
  // The held command first (checking who answers before it posts, since the search missed the
  // speaker), then the poll, then the later command.
  std::vector<std::string> requests;
  for (const auto& r : sim_->Requests()) {
    requests.push_back(r.method + " " + r.path);
  }
  EXPECT_THAT(requests, ElementsAre("GET /volume", "POST /volume", "GET /volume",
                                    "GET /now_playing", "GET /volume", "GET /volume"));
}

TEST_F(WorkerFollowTest, ASpeakerNotFoundIsTriedOnceMoreForItsCommandThenCommandsFailAsBefore) {
  Unplug();
  const std::string held = Send("cmd.volume.set", "int", "30");
  ASSERT_TRUE(locator_.WaitForCalls(1));
  // The search found nothing; the next one is minutes away.
  locator_.SetSearching(false);
  worker_->SearchEnded();
  const std::string later = Send("cmd.volume.set", "int", "31");
  ASSERT_TRUE(log_.WaitForCount(
      spdlog::level::err, "Speaker " + std::string(kId) + " not found: cmd.volume.set dropped", 2));
  // The held command was tried once more where the speaker was last seen, the later one once
  // (each a read first: nothing is posted where someone else may answer now), the locator was
  // asked again for the later one, and nothing is waiting.
  ASSERT_TRUE(locator_.WaitForCalls(2));
  EXPECT_EQ(log_.CountStartingWith(
                spdlog::level::err,
                "Error when sending request in VolumeSet: POST \"http://" + ip_ + ":8090/volume\""),
            1);
  // Two probing reads after the first command, then one for each try.
  EXPECT_EQ(log_.CountStartingWith(
                spdlog::level::err,
                "Error when sending request in getVolume: GET \"http://" + ip_ + ":8090/volume\""),
            4);
  EXPECT_TRUE(published_.WithCorid(held).empty());
  EXPECT_TRUE(published_.WithCorid(later).empty());
  // Only one probe run: once lost, a command does not probe again.
  EXPECT_EQ(sleeper_.Waits().size(), 2u);
}

TEST_F(WorkerFollowTest, ACommandThatReachedTheSpeakerIsNeverRunTwice) {
  // The speaker takes the connection and answers too late: a key may have been pressed.
  sim_->SetDelay(1500ms);
  std::vector<std::string> uids;
  for (int i = 0; i < 3; ++i) {
    uids.push_back(Send("cmd.mute.set", "null", ""));
  }
  // The first command's time-out casts doubt: the second reads first, gets no answer either,
  // probes once and the speaker counts as lost; the second waits, the third behind it.
  ASSERT_TRUE(locator_.WaitForCalls(1));
  EXPECT_EQ(locator_.Calls()[0], "lost " + std::string(kId) + " " + ip_);
  sim_->SetDelay(0ms);
  worker_->SearchEnded();
  Settle();
  // Three presses, one per command: the first, which timed out, was not run again.
  EXPECT_EQ(KeyBodies(*sim_).size(), 3u);
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(1000ms));
  EXPECT_TRUE(published_.WithCorid(uids[0]).empty());
  EXPECT_TRUE(published_.WaitForReply(uids[1], "evt.mute.report"));
  EXPECT_TRUE(published_.WaitForReply(uids[2], "evt.mute.report"));
}

TEST_F(WorkerFollowTest, AnAnswerNamingAnotherSpeakerIsNeitherReportedNorKeptAndItIsLostAtOnce) {
  const std::string other = "B0B0B0B0B0B0";
  const std::string foreignNowPlaying = "<nowPlaying deviceID=\"" + other +
                                        "\" source=\"SPOTIFY\"><track>Not mine</track>"
                                        "<playStatus>PAUSE_STATE</playStatus></nowPlaying>";
  const std::string foreignVolume = "<volume deviceID=\"" + other +
                                    "\"><targetvolume>77</targetvolume><actualvolume>77"
                                    "</actualvolume><muteenabled>true</muteenabled></volume>";
  struct Case {
    int line;
    std::string path;  // the read that another speaker answers
    std::string body;
  };
  const Case cases[] = {
      {__LINE__, "/now_playing", foreignNowPlaying},
      {__LINE__, "/volume", foreignVolume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeLocator locator;
    worker_.reset();
    deps_.locator = &locator;
    worker_ = MakeWorker(kId, ip_);
    worker_->Poll();
    Settle();
    const std::size_t reports =
        published_.Matching([](const auto& r) { return r.Corid().empty(); }).size();
    const int warnings = log_.CountStartingWith(spdlog::level::warn, "Speaker ");

    // A DHCP reshuffle: another speaker answers at this speaker's address.
    sim_->SetRawAnswer(c.path, 200, c.body);
    worker_->Poll();
    ASSERT_TRUE(locator.WaitForCalls(1));
    // Lost at once, not after three polls, and the locator learns who answers there.
    EXPECT_THAT(locator.Calls(),
                ElementsAre("lost " + std::string(kId) + " " + ip_ + " as " + other));
    // Still someone else: told once per episode.
    sim_->SetRawAnswer("/now_playing", 200, foreignNowPlaying);
    worker_->Poll();
    // A command waits for the search instead of reaching the other speaker.
    sim_->ClearRequests();
    const std::string uid = Send("cmd.volume.set", "int", "12");
    ASSERT_TRUE(log_.WaitFor(spdlog::level::info,
                             "Speaker " + std::string(kId) +
                                 " is elsewhere: cmd.volume.set waits while it is looked for"));
    EXPECT_THAT(VolumePosts(*sim_), IsEmpty());
    EXPECT_EQ(log_.CountStartingWith(spdlog::level::warn, "Speaker ") - warnings, 1);
    EXPECT_TRUE(log_.Has(spdlog::level::warn, "Speaker " + std::string(kId) + " is no longer at " +
                                                  ip_ + ": speaker " + other + " answers there"));
    EXPECT_EQ(published_.Matching([](const auto& r) { return r.Corid().empty(); }).size(), reports);
    EXPECT_NE(keptNowPlaying_.Snapshot().Track, "Not mine");
    EXPECT_NE(keptVolume_.Snapshot().Targetvolume, "77");
    EXPECT_EQ(locator.Calls().size(), 1u);

    // Confirmed where it is (by its /info, as the locator does): the command runs there.
    worker_->Found(ip_);
    auto reply = published_.WaitForReply(uid, "evt.volume.report");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Val(), 12);
    EXPECT_THAT(VolumePosts(*sim_), ElementsAre("<volume>12</volume>"));
    worker_.reset();
  }
}

// A loopback address where the speaker's HTTP and push ports listen but never accept: the
// kernel completes every TCP handshake and then nothing answers, as with a speaker that hangs.
class SilentHost {
 public:
  SilentHost() {
    for (std::uint32_t host = 0x7f4d0001; host < 0x7f4d0040 && ip_.empty(); ++host) {
      if (Listen(host, 8090, http_) && Listen(host, push::kPushPort, push_)) {
        in_addr a{htonl(host)};
        ip_ = inet_ntoa(a);
      } else {
        Close();
      }
    }
  }
  ~SilentHost() { Close(); }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  // Empty when no address was free.
  const std::string& Ip() const { return ip_; }

 private:
  static bool Listen(std::uint32_t host, int port, int& fd) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(host);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
           listen(fd, 16) == 0;
  }
  void Close() {
    for (int* fd : {&http_, &push_}) {
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    }
  }

  int http_ = -1;
  int push_ = -1;
  std::string ip_;
};

class WorkerPushLostTest : public WorkerTest {
 protected:
  static push::PushOptions FastPush() {
    push::PushOptions o;
    o.initialBackoff = 20ms;
    o.maxBackoffReachable = 50ms;
    o.maxBackoffUnreachable = 50ms;
    o.connectTimeout = 100ms;
    return o;
  }

  void SetUp() override {
    deps_.http.connectTimeout = 300ms;
    deps_.http.totalTimeout = 300ms;
    deps_.locator = &locator_;
    deps_.push = &push_;
    sim_ = testsupport::StartSpeaker(kId, "Kitchen", /*push=*/true);
    ASSERT_NE(sim_, nullptr);
    worker_ = MakeWorker(kId, sim_->Address());
    ASSERT_TRUE(sim_->WaitForPushConnections(1, 5s));
    // The read after connecting is done: all five values reported.
    ASSERT_TRUE(published_.WaitForCount([](const auto& r) { return r.Corid().empty(); }, 5, 5s));
  }

  void TearDown() override {
    worker_.reset();
    WorkerTest::TearDown();
  }

  // Waits until `n` more push connection attempts have failed.
  bool PushFailures(int n) {
    const std::string line = "Push connection to " + std::string(kId);
    const int before = log_.CountStartingWith(spdlog::level::debug, line);
    return log_.WaitForCount(spdlog::level::debug, line, before + n);
  }

  FakeLocator locator_;
  push::PushService push_{FastPush()};
};

TEST_F(WorkerPushLostTest, APushChannelDownFor30sWhileHttpGetsNoAnswerReportsTheSpeakerLost) {
  SilentHost silent;
  ASSERT_FALSE(silent.Ip().empty());
  // Where the speaker now seems to be, its push channel keeps timing out and one read got no
  // answer: not yet enough for a search, since a channel can be down for a moment.
  worker_->MoveTo(silent.Ip());
  ASSERT_TRUE(PushFailures(3));
  // A second failed read, queued behind those failures: once it is logged, the worker has seen
  // the channel go down.
  worker_->Poll();
  const std::string failedRead = "Cant get states from device " + silent.Ip();
  ASSERT_TRUE(log_.WaitForCount(spdlog::level::err, failedRead, 2));
  EXPECT_THAT(locator_.Calls(), IsEmpty());

  // Half a minute later the next failed attempt tells the locator, without waiting for another
  // poll to fail.
  sleeper_.Advance(31s);
  ASSERT_TRUE(locator_.WaitForCalls(1));
  EXPECT_THAT(locator_.Calls(), ElementsAre("lost " + std::string(kId) + " " + silent.Ip()));
}

}  // namespace
}  // namespace vexo::speaker::testing
