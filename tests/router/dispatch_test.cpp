// The router's hand-over of speaker commands: to the worker of the speaker the topic names
// ("_0" appended by the hub dropped), nothing invented for a speaker nobody knows.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/router/router_fixture.h"

namespace vexo::router::testing {
namespace {

using RouterDispatchTest = RouterTest;

TEST_F(RouterDispatchTest, SpeakerCommandsReachTheWorkerOfTheNamedSpeaker) {
  tools::SpeakerSim& kitchen = AddSpeaker("KITCHEN1", "Kitchen");
  tools::SpeakerSim& office = AddSpeaker("OFFICE1", "Office");
  kitchen.SetVolume(11);
  office.SetVolume(22);
  std::string k =
      hub_->Send(DeviceCmdTopic("KITCHEN1_0"), "cmd.volume.get_report", "media_player", "null", "");
  std::string o =
      hub_->Send(DeviceCmdTopic("OFFICE1"), "cmd.volume.get_report", "media_player", "null", "");
  auto kr = hub_->WaitForReply(k, "evt.volume.report");
  auto orr = hub_->WaitForReply(o, "evt.volume.report");
  ASSERT_TRUE(kr);
  ASSERT_TRUE(orr);
  EXPECT_EQ(kr->topic, DeviceEvtTopic("KITCHEN1"));
  EXPECT_EQ(kr->Val(), 11);
  EXPECT_EQ(orr->topic, DeviceEvtTopic("OFFICE1"));
  EXPECT_EQ(orr->Val(), 22);
}

TEST_F(RouterDispatchTest, CommandsForAnUnknownSpeakerAreLoggedAndGetNoReport) {
  AddSpeaker("KNOWN1");
  const char* types[] = {"cmd.playback.get_report", "cmd.volume.get_report", "cmd.mute.set",
                         "cmd.playback.set"};
  std::vector<std::string> uids;
  for (const char* type : types) {
    uids.push_back(hub_->Send(DeviceCmdTopic("NOSUCHID"), type, "media_player", "null", ""));
  }
  // An unknown command type is dropped without a word, for a known speaker or not.
  hub_->Send(DeviceCmdTopic("NOSUCHID"), "cmd.playback.stop", "media_player", "null", "");
  ASSERT_TRUE(log_.WaitForCount(spdlog::level::err,
                                "Could not find device with given deviceID NOSUCHID",
                                static_cast<int>(std::size(types))));
  std::string known =
      hub_->Send(DeviceCmdTopic("KNOWN1"), "cmd.volume.get_report", "media_player", "null", "");
  ASSERT_TRUE(hub_->WaitForReply(known, "evt.volume.report"));
  for (const std::string& uid : uids) {
    EXPECT_TRUE(hub_->WithCorid(uid).empty());
  }
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err, "Could not find device with given deviceID"),
            static_cast<int>(std::size(types)));
}

}  // namespace
}  // namespace vexo::router::testing
