// A worker with its speaker's push channel: changes made on the speaker itself are reported at
// once through the same change-only rules as polling, the state is read after every connect,
// and what the channel carries is checked before it is believed.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "push/push_service.h"
#include "speaker/worker.h"
#include "tests/speaker/worker_fixture.h"

namespace vexo::speaker::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;

push::PushOptions FastPush() {
  push::PushOptions o;
  o.initialBackoff = 50ms;
  o.maxBackoffReachable = 200ms;
  o.maxBackoffUnreachable = 200ms;
  return o;
}

class WorkerPushTest : public WorkerTest {
 protected:
  void SetUp() override {
    sim_ = testsupport::StartSpeaker(kId, "Kitchen", /*push=*/true);
    ASSERT_NE(sim_, nullptr);
    deps_.push = &push_;
    sim_->SetVolume(30);
    worker_ = MakeWorker(kId, sim_->Address());
    ASSERT_TRUE(sim_->WaitForPushConnections(1, 5s));
    // On connect the worker reads the speaker once: all five values, as a first poll would.
    ASSERT_TRUE(WaitReports(5));
  }

  void TearDown() override {
    worker_.reset();
    WorkerTest::TearDown();
  }

  // The unasked reports, "type value", in order.
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& r : published_.Matching([](const auto& r) { return r.Corid().empty(); })) {
      out.push_back(r.Type() + " " + r.Val().dump());
    }
    return out;
  }

  bool WaitReports(std::size_t n) {
    return published_.WaitForCount([](const auto& r) { return r.Corid().empty(); }, n, 5s);
  }

  // Declared after the worker fixture's members it serves; ends after the worker (TearDown).
  push::PushService push_{FastPush()};
};

TEST_F(WorkerPushTest, ChangesMadeOnTheSpeakerAreReportedWithoutPolling) {
  sim_->SetVolume(35);
  ASSERT_TRUE(WaitReports(6));
  sim_->SetPlayStatus("PAUSE_STATE");
  ASSERT_TRUE(WaitReports(7));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 7u) << ::testing::PrintToString(reports);
  EXPECT_EQ(reports[5], "evt.volume.report 35");
  EXPECT_EQ(reports[6], "evt.playback.report \"pause\"");
  // Nothing was read over HTTP for them: the connect's read was the last.
  int nowPlayingReads = 0;
  for (const auto& r : sim_->Requests()) {
    nowPlayingReads += r.path == "/now_playing";
  }
  EXPECT_EQ(nowPlayingReads, 1);
  // A poll that finds the same values reports nothing again.
  worker_->Poll();
  Settle();
  EXPECT_EQ(Reports().size(), 7u);
}

TEST_F(WorkerPushTest, AnEmptyVolumeUpdateIsReadOverHttp) {
  // Some firmware tells of a volume change without the volume.
  sim_->SetEmptyVolumeUpdates(true);
  sim_->ClearRequests();
  sim_->SetVolume(12);
  ASSERT_TRUE(WaitReports(6));
  EXPECT_EQ(Reports().back(), "evt.volume.report 12");
  bool readVolume = false;
  for (const auto& r : sim_->Requests()) {
    readVolume |= r.path == "/volume";
  }
  EXPECT_TRUE(readVolume);
}

TEST_F(WorkerPushTest, AChannelThatDropsIsReconnectedAndTheStateReadAgain) {
  sim_->DropPushConnections();
  sim_->SetVolume(50);  // while no channel is open: seen by the read after the reconnect
  ASSERT_TRUE(WaitReports(6));
  EXPECT_EQ(Reports().back(), "evt.volume.report 50");
  ASSERT_TRUE(sim_->WaitForPushConnections(1, 5s));
  sim_->SetVolume(51);
  ASSERT_TRUE(WaitReports(7));
  EXPECT_EQ(Reports().back(), "evt.volume.report 51");
}

TEST_F(WorkerPushTest, ABrokenDocumentClosesTheChannelAndPushResumes) {
  sim_->SendPushText("<updates><volumeUpdated>");
  ASSERT_TRUE(log_.WaitForPrefix(spdlog::level::warn, "Push channel of A81B6A536A98 (", 5s));
  ASSERT_TRUE(sim_->WaitForPushConnections(1, 5s));
  sim_->SetVolume(44);
  ASSERT_TRUE(WaitReports(6));
  EXPECT_EQ(Reports().back(), "evt.volume.report 44");
}

TEST_F(WorkerPushTest, UpdatesOfAnotherSpeakerAreIgnored) {
  sim_->SendPushText(
      "<updates deviceID=\"SOMEONEELSE\"><volumeUpdated><volume><targetvolume>3</targetvolume>"
      "<actualvolume>3</actualvolume><muteenabled>false</muteenabled></volume></volumeUpdated>"
      "</updates>");
  ASSERT_TRUE(log_.WaitFor(
      spdlog::level::warn,
      "Push update from speaker SOMEONEELSE on the channel of speaker A81B6A536A98 ignored"));
  sim_->SetVolume(31);
  ASSERT_TRUE(WaitReports(6));
  EXPECT_THAT(Reports(), ::testing::Not(Contains("evt.volume.report 3")));
}

TEST_F(WorkerPushTest, UpdatesBeyondTheQueueFallBackToOneRead) {
  worker_ = MakeWorker(kId, sim_->Address(), {.pushCapacity = 1});
  // The new worker's own read on connect.
  ASSERT_TRUE(WaitReports(10));
  Settle();
  const std::size_t before = Reports().size();
  // Hold the worker on a command while the speaker pushes three changes.
  sim_->SetHang(true);
  Send("cmd.mute.get_report", "null", "");
  ASSERT_TRUE(sim_->WaitForRequests(1, 5s));
  for (int level : {61, 62, 63}) {
    sim_->SetVolume(level);
  }
  sim_->SetHang(false);
  Settle();
  worker_->Poll();  // whatever the fallback read queued is done before this one
  Settle();
  // The last value is reported whatever was dropped on the way.
  EXPECT_EQ(Reports().back(), "evt.volume.report 63");
  EXPECT_GT(Reports().size(), before);
}

TEST_F(WorkerPushTest, TheFallbackReadComesAfterTheUpdatesStillQueued) {
  worker_ = MakeWorker(kId, sim_->Address(), {.pushCapacity = 1});
  ASSERT_TRUE(WaitReports(10));
  Settle();
  sim_->ClearRequests();
  sim_->SetHang(true);
  Send("cmd.mute.get_report", "null", "");
  ASSERT_TRUE(sim_->WaitForRequests(1, 5s));
  // A polling tick while the worker is held: its read waits in the queue before the updates.
  worker_->Poll();
  for (int level : {71, 72, 73}) {
    sim_->SetVolume(level);
  }
  // A broken frame after them: once the channel closes on it, the three are in the worker's
  // hands (the first queued, the others dropped).
  sim_->SendPushRaw(std::string("\xC1\x01x", 3));
  ASSERT_TRUE(log_.WaitForPrefix(spdlog::level::warn, "Push channel of A81B6A536A98 (", 5s));
  sim_->SetHang(false);
  ASSERT_TRUE(published_.WaitForCount(
      [](const auto& r) { return r.Corid().empty() && r.Val().dump() == "73"; }, 1, 5s));
  Settle();
  // 72 and 73 were dropped: the read standing in for them must not be overtaken by the older
  // update still queued (71), or the hub keeps 71 until the next tick.
  EXPECT_EQ(Reports().back(), "evt.volume.report 73") << ::testing::PrintToString(Reports());
}

}  // namespace
}  // namespace vexo::speaker::testing
