// A worker with its speaker's push channel: changes made on the speaker itself are reported at
// once through the same change-only rules as polling, the state is read after every connect,
// what the channel carries is checked before it is believed, and what waits for the worker is
// bounded in count and bytes, however much a frame holds.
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
    deps_.locator = &locator_;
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

  // The unasked volume reports from the `from`th report on.
  std::vector<std::string> VolumeReportsFrom(std::size_t from) const {
    std::vector<std::string> out;
    auto reports = Reports();
    for (std::size_t i = from; i < reports.size(); ++i) {
      if (reports[i].starts_with("evt.volume.report ")) {
        out.push_back(reports[i].substr(std::string("evt.volume.report ").size()));
      }
    }
    return out;
  }

  int Reads(const std::string& path) const {
    int n = 0;
    for (const auto& r : sim_->Requests()) {
      n += r.method == "GET" && r.path == path;
    }
    return n;
  }

  // Holds the worker on a command that the speaker does not answer yet.
  void HoldTheWorker() {
    sim_->ClearRequests();
    sim_->SetHang(true);
    Send("cmd.mute.get_report", "null", "");
    ASSERT_TRUE(sim_->WaitForRequests(1, 5s));
  }

  // A broken frame after the ones sent before it: once the channel has closed on it, every
  // frame before it is in the worker's hands.
  void FramesHandedOver() {
    const int closed =
        log_.CountStartingWith(spdlog::level::warn, "Push channel of A81B6A536A98 (");
    sim_->SendPushRaw(std::string("\xC1\x01x", 3));
    ASSERT_TRUE(
        log_.WaitForCount(spdlog::level::warn, "Push channel of A81B6A536A98 (", closed + 1));
  }

  int DropWarnings() const {
    return log_.CountStartingWith(
        spdlog::level::warn, "Speaker A81B6A536A98 pushes updates faster than they are handled");
  }

  // Declared after the worker fixture's members it serves; ends after the worker (TearDown).
  push::PushService push_{FastPush()};
  FakeLocator locator_;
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
  // Settled with a read of now-playing only: the update cost exactly one volume read.
  Settle(nullptr, /*readNowPlaying=*/true);
  EXPECT_EQ(Reads("/volume"), 1);
}

TEST_F(WorkerPushTest, AFrameCostsAtMostOneReadWhateverItHolds) {
  std::string frame = "<updates deviceID=\"A81B6A536A98\">";
  for (int i = 0; i < 1000; ++i) {
    frame += "<volumeUpdated/>";
  }
  sim_->ClearRequests();
  sim_->SendPushText(frame + "</updates>");
  // The frame's first read has begun: a command sent now is handled after the frame.
  ASSERT_TRUE(sim_->WaitForRequests(1, 5s));
  Settle(nullptr, /*readNowPlaying=*/true);
  EXPECT_EQ(Reads("/volume"), 1);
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

TEST_F(WorkerPushTest, AFrameNamingAnotherSpeakerIsNotReportedAndItIsLostAtOnce) {
  sim_->SendPushText(
      "<updates deviceID=\"SOMEONEELSE\"><volumeUpdated><volume><targetvolume>3</targetvolume>"
      "<actualvolume>3</actualvolume><muteenabled>false</muteenabled></volume></volumeUpdated>"
      "</updates>");
  ASSERT_TRUE(log_.WaitFor(spdlog::level::warn, "Speaker A81B6A536A98 is no longer at " +
                                                    sim_->Address() +
                                                    ": speaker SOMEONEELSE answers there"));
  ASSERT_TRUE(locator_.WaitForCalls(1));
  EXPECT_THAT(locator_.Calls(),
              ElementsAre("lost A81B6A536A98 " + sim_->Address() + " as SOMEONEELSE"));
  EXPECT_EQ(keptVolume_.Snapshot().Targetvolume, "30");
  EXPECT_THAT(Reports(), ::testing::Not(Contains("evt.volume.report 3")));
  // Until a read shows the speaker itself answers there, even frames in its name are not
  // believed: the channel is where another speaker answered.
  sim_->SendPushText(
      "<updates deviceID=\"A81B6A536A98\"><volumeUpdated><volume><targetvolume>35"
      "</targetvolume><actualvolume>35</actualvolume><muteenabled>false</muteenabled></volume>"
      "</volumeUpdated></updates>");
  FramesHandedOver();
  worker_->Poll();
  ASSERT_TRUE(locator_.WaitForCalls(2));
  EXPECT_EQ(locator_.Calls().back(), "answering A81B6A536A98");
  sim_->SetVolume(32);
  ASSERT_TRUE(WaitReports(6));
  Settle();
  EXPECT_EQ(VolumeReportsFrom(5), (std::vector<std::string>{"32"}));
  EXPECT_EQ(keptVolume_.Snapshot().Targetvolume, "32");
}

TEST_F(WorkerPushTest, UpdatesBeyondTheQueueFallBackToOneRead) {
  worker_ = MakeWorker(kId, sim_->Address(), {.pushCapacity = 1});
  // The new worker's own read on connect.
  ASSERT_TRUE(WaitReports(10));
  Settle();
  const std::size_t before = Reports().size();
  // Hold the worker on a command while the speaker pushes three changes.
  HoldTheWorker();
  for (int level : {61, 62, 63}) {
    sim_->SetVolume(level);
  }
  FramesHandedOver();
  sim_->SetHang(false);
  Settle();
  worker_->Poll();  // whatever the fallback read queued is done before this one
  Settle();
  // The first waited; the two after it gave way to one read, which found the last value.
  EXPECT_EQ(VolumeReportsFrom(before), (std::vector<std::string>{"61", "63"}));
  EXPECT_EQ(DropWarnings(), 1);
}

TEST_F(WorkerPushTest, UpdatesBeyondTheByteBudgetFallBackToOneRead) {
  Settle();
  const std::size_t before = Reports().size();
  HoldTheWorker();
  sim_->SetVolume(70);
  // Frames of 60 KiB each (a comment pads them), under the channel's 64 KiB message bound:
  // four of them wait, the fifth is over the 256 KiB waiting.
  auto padded = [](int level) {
    const std::string v = std::to_string(level);
    return "<updates deviceID=\"A81B6A536A98\"><volumeUpdated><volume><targetvolume>" + v +
           "</targetvolume><actualvolume>" + v +
           "</actualvolume><muteenabled>false</muteenabled></volume></volumeUpdated><!--" +
           std::string(60 * 1024, 'x') + "--></updates>";
  };
  for (int level : {71, 72, 73, 74, 75}) {
    sim_->SendPushText(padded(level));
  }
  FramesHandedOver();
  sim_->SetHang(false);
  Settle();
  worker_->Poll();
  Settle();
  // 75 never waited: the read standing in for it found the speaker's own 70.
  EXPECT_EQ(VolumeReportsFrom(before),
            (std::vector<std::string>{"70", "71", "72", "73", "74", "70"}));
  EXPECT_EQ(DropWarnings(), 1);
}

TEST_F(WorkerPushTest, TheFallbackReadComesAfterTheUpdatesStillQueued) {
  worker_ = MakeWorker(kId, sim_->Address(), {.pushCapacity = 1});
  ASSERT_TRUE(WaitReports(10));
  Settle();
  const std::size_t before = Reports().size();
  HoldTheWorker();
  // A polling tick while the worker is held: its read waits in the queue before the updates.
  worker_->Poll();
  for (int level : {71, 72, 73}) {
    sim_->SetVolume(level);
  }
  // Once the channel closes on a broken frame, the three are in the worker's hands (the first
  // queued, the others dropped).
  FramesHandedOver();
  sim_->SetHang(false);
  ASSERT_TRUE(published_.WaitForCount(
      [](const auto& r) { return r.Corid().empty() && r.Val().dump() == "73"; }, 1, 5s));
  Settle();
  // 72 and 73 were dropped: the read standing in for them must not be overtaken by the older
  // update still queued (71), or the hub keeps 71 until the next tick.
  EXPECT_EQ(VolumeReportsFrom(before), (std::vector<std::string>{"71", "73"}))
      << ::testing::PrintToString(Reports());
}

}  // namespace
}  // namespace vexo::speaker::testing
