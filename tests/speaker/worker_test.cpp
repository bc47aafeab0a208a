// The worker's own rules: one command at a time in arrival order, a bounded queue, polling reads
// that report only real values, a prompt end while the speaker hangs, and the registry of
// workers that follows the speaker list.
#include "speaker/worker.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speaker/speakers.h"
#include "tests/speaker/worker_fixture.h"

namespace vexo::speaker::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> Bodies(const tools::SpeakerSim& sim, const std::string& path) {
  std::vector<std::string> out;
  for (const tools::SimRequest& r : sim.Requests()) {
    if (r.method == "POST" && r.path == path) {
      out.push_back(r.body);
    }
  }
  return out;
}

// The unasked reports of the speaker, "type value", in order.
std::vector<std::string> Reports(const testsupport::BusCapture& bus) {
  std::vector<std::string> out;
  for (const auto& r : bus.Matching([](const auto& r) { return r.Corid().empty(); })) {
    out.push_back(r.Type() + " " + r.Val().dump());
  }
  return out;
}

TEST_F(WorkerTest, CommandsForOneSpeakerRunInArrivalOrder) {
  std::vector<std::string> uids;
  for (int level = 1; level <= 8; ++level) {
    uids.push_back(Send("cmd.volume.set", "int", std::to_string(level)));
  }
  Settle();
  std::vector<std::string> expected;
  for (int level = 1; level <= 8; ++level) {
    expected.push_back("<volume>" + std::to_string(level) + "</volume>");
  }
  EXPECT_EQ(Bodies(*sim_, "/volume"), expected);
  std::vector<int> reported;
  for (const std::string& uid : uids) {
    auto reply = published_.WaitForReply(uid, "evt.volume.report");
    ASSERT_TRUE(reply);
    reported.push_back(reply->Val().get<int>());
  }
  EXPECT_EQ(reported, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(WorkerTest, AFullQueueDropsTheCommandWithALogLine) {
  worker_ = MakeWorker(kId, sim_->Address(), {.queueCapacity = 2});
  sim_->SetHang(true);
  Send("cmd.volume.get_report", "null", "");
  // The first command is in hand (its request hangs); two more fill the queue.
  ASSERT_TRUE(sim_->WaitForRequests(1, 5s));
  std::string queued1 = Send("cmd.mute.get_report", "null", "");
  std::string queued2 = Send("cmd.mute.get_report", "null", "");
  std::string dropped = Send("cmd.playback.set", "string", "\"play\"");
  EXPECT_TRUE(
      log_.Has(spdlog::level::err, "Speaker A81B6A536A98 is busy: cmd.playback.set dropped"));

  sim_->SetHang(false);
  EXPECT_TRUE(published_.WaitForReply(queued1, "evt.mute.report", 15s));
  EXPECT_TRUE(published_.WaitForReply(queued2, "evt.mute.report"));
  Settle();
  EXPECT_TRUE(published_.WithCorid(dropped).empty());
  EXPECT_THAT(KeyBodies(*sim_), IsEmpty());
}

TEST_F(WorkerTest, EndsPromptlyWhileItsSpeakerHangs) {
  sim_->SetHang(true);
  Send("cmd.playback.set", "string", "\"play\"");
  Send("cmd.volume.get_report", "null", "");
  ASSERT_TRUE(sim_->WaitForRequests(1, 5s));
  auto start = std::chrono::steady_clock::now();
  worker_.reset();
  // An exchange that is left to run ends only after its 10 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(sim_->Requests().size(), 1u);
  // The read that the stop ended says so, but as no error of the speaker's.
  auto stopped = [](const std::string& t) { return t.ends_with("stopped"); };
  EXPECT_TRUE(std::ranges::any_of(log_.Texts(spdlog::level::debug), stopped)) << log_.Dump();
  EXPECT_FALSE(std::ranges::any_of(log_.Texts(spdlog::level::err), stopped)) << log_.Dump();
}

TEST_F(WorkerTest, PollingReportsOnlyWhatWasReallyRead) {
  sim_->SetVolume(30);
  worker_->Poll();
  Settle();
  EXPECT_THAT(Reports(published_), ElementsAre(::testing::StartsWith("evt.metadata.report"),
                                               "evt.playback.report \"play\"",
                                               ::testing::StartsWith("evt.playbackmode.report"),
                                               "evt.volume.report 30", "evt.mute.report false"));

  // A volume answered with an error page is no volume of 0.
  sim_->FailNext("/volume", 500);
  worker_->Poll();
  Settle();
  EXPECT_EQ(Reports(published_).size(), 5u);
  EXPECT_TRUE(log_.Has(spdlog::level::err, "Bad HTTP return code 500"));

  // Back with the old values: nothing changed; with a new volume: exactly one report.
  worker_->Poll();
  Settle();
  EXPECT_EQ(Reports(published_).size(), 5u);
  sim_->SetVolume(35);
  worker_->Poll();
  Settle();
  auto reports = Reports(published_);
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports.back(), "evt.volume.report 35");
}

TEST_F(WorkerTest, AFailedNowPlayingReadSkipsTheSpeakerForThatRead) {
  sim_->FailNext("/now_playing", 500);
  sim_->ClearRequests();
  worker_->Poll();
  Settle();
  EXPECT_TRUE(log_.Has(spdlog::level::err, "Cant get states from device " + sim_->Address()));
  EXPECT_THAT(Reports(published_), IsEmpty());
  // The volume was not read for the failed poll: only the settling command read it.
  int volumeReads = 0;
  for (const auto& r : sim_->Requests()) {
    volumeReads += r.path == "/volume";
  }
  EXPECT_EQ(volumeReads, 1);
}

TEST_F(WorkerTest, FullReportRequestRepeatsEveryValueOnTheNextRead) {
  worker_->Poll();
  Settle();
  ASSERT_EQ(Reports(published_).size(), 5u);
  worker_->RequestFullReport();
  worker_->Poll();
  Settle();
  EXPECT_EQ(Reports(published_).size(), 10u);
}

TEST_F(WorkerTest, MoveToSendsTheNextCommandsToTheNewAddress) {
  auto moved = testsupport::StartSpeaker(kId);
  ASSERT_NE(moved, nullptr);
  worker_->MoveTo(moved->Address());
  Send("cmd.volume.set", "int", "44");
  Settle();
  EXPECT_THAT(Bodies(*moved, "/volume"), ElementsAre("<volume>44</volume>"));
  EXPECT_THAT(Bodies(*sim_, "/volume"), IsEmpty());
}

class SpeakersTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    worker_.reset();
    other_ = testsupport::StartSpeaker("B0B0B0B0B0B0", "Office");
    ASSERT_NE(other_, nullptr);
  }

  std::string SendTo(Speakers& speakers, const std::string& id, const std::string& type,
                     Speakers::Dispatched expected = Speakers::Dispatched::kQueued) {
    std::string uid = "uid-" + std::to_string(++counter_);
    auto msg = std::make_shared<quonkit::QuonMessage>(
        quonkit::NewMessageFromBytes(testsupport::Envelope(type, "media_player", "null", "", uid))
            .value);
    EXPECT_EQ(speakers.Dispatch(id, std::move(msg)), expected);
    return uid;
  }

  std::unique_ptr<tools::SpeakerSim> other_;
};

TEST_F(SpeakersTest, WorkersFollowTheSpeakerList) {
  Speakers speakers(deps_);
  const std::string a = kId;
  const std::string b = "B0B0B0B0B0B0";
  speakers.Reconcile({testsupport::PlayerRecord(a, "Kitchen", sim_->Address())}, false);
  SendTo(speakers, b, "cmd.volume.get_report", Speakers::Dispatched::kUnknownSpeaker);

  speakers.Reconcile({testsupport::PlayerRecord(b, "Office", other_->Address())}, false);
  EXPECT_THAT(speakers.DeviceIds(), UnorderedElementsAre(a, b));
  std::string uid = SendTo(speakers, b, "cmd.volume.get_report");
  EXPECT_TRUE(published_.WaitForReply(uid, "evt.volume.report"));

  // A scan that found only B ends A's worker.
  speakers.Reconcile({testsupport::PlayerRecord(b, "Office", other_->Address())}, true);
  EXPECT_THAT(speakers.DeviceIds(), ElementsAre(b));
  SendTo(speakers, a, "cmd.volume.get_report", Speakers::Dispatched::kUnknownSpeaker);

  // A speaker listed without an address gets a worker that says why it cannot poll.
  api::Player bare;
  bare.DeviceID = "NOADDRESS";
  speakers.Reconcile({bare}, false);
  speakers.PollAll();
  EXPECT_TRUE(
      log_.WaitFor(spdlog::level::err, "Speaker has no network address, not polled: NOADDRESS"));
}

TEST_F(SpeakersTest, AHungSpeakerDelaysNobodyElse) {
  Speakers speakers(deps_);
  speakers.Reconcile({testsupport::PlayerRecord(kId, "Kitchen", sim_->Address()),
                      testsupport::PlayerRecord("B0B0B0B0B0B0", "Office", other_->Address())},
                     false);
  sim_->SetHang(true);
  SendTo(speakers, kId, "cmd.volume.get_report");
  ASSERT_TRUE(sim_->WaitForRequests(1, 5s));
  for (int i = 0; i < 5; ++i) {
    std::string uid = SendTo(speakers, "B0B0B0B0B0B0", "cmd.mute.get_report");
    // Well under the hung exchange's 10 s.
    EXPECT_TRUE(published_.WaitForReply(uid, "evt.mute.report", 5s)) << i;
  }
}

}  // namespace
}  // namespace vexo::speaker::testing
