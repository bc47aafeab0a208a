// The router's frame: reply addressing, the save after adapter commands, and survival of
// whatever arrives on its topics.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/router/router_fixture.h"

namespace vexo::router::testing {
namespace {

using RouterFrameTest = RouterTest;

// Planted in config.json before each save check. It has no configured_by member, so a file the
// router rewrote can be told from one left alone, which must still match this text byte for byte.
constexpr char kMarker[] = "{\"scan_sec\":\"marker\"}";

TEST_F(RouterFrameTest, ReplyGoesToRespToOrElseToTheAdapterEventTopic) {
  std::string asked =
      hub_->Send(kAdapterCmd, "cmd.app.get_state", "vexo", "null", "", "test/reply/here");
  std::string plain = hub_->Send(kAdapterCmd, "cmd.app.get_state", "vexo", "null", "");
  auto first = hub_->WaitForReply(asked, "evt.app.manifest_report");
  auto second = hub_->WaitForReply(plain, "evt.app.manifest_report");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Having a first reply says nothing about a second one, so the extra wait gives a duplicate time
  // to show up before the counts of exactly one are checked.
  Settle();
  auto toAsked = hub_->WithCorid(asked);
  ASSERT_EQ(toAsked.size(), 1u);
  EXPECT_EQ(toAsked[0].topic, "test/reply/here");
  auto toPlain = hub_->WithCorid(plain);
  ASSERT_EQ(toPlain.size(), 1u);
  EXPECT_EQ(toPlain[0].topic, kAdapterEvt);
  EXPECT_EQ(toPlain[0].Val()["app"], "STARTING");
  EXPECT_EQ(toPlain[0].payload["ver"], "1");
  EXPECT_FALSE(toPlain[0].payload.contains("resp_to"));
}

// The broker drops a client's whole connection over a publish to a topic it cannot take, so a
// reply topic from the bus is checked first; the reply then goes to the adapter's event topic.
TEST_F(RouterFrameTest, ReplyToATopicNoBrokerTakesGoesToTheAdapterEventTopic) {
  struct Case {
    int line;
    std::string respTo;  // JSON text
  };
  // The rows cover both wildcards, a NUL character, bytes that are not UTF-8, a topic of 70000
  // bytes where an MQTT string holds at most 65535, and a short topic that its 300 slashes split
  // into 301 empty levels.
  const Case cases[] = {
      {__LINE__, R"("a/#")"},
      {__LINE__, R"("a/+/b")"},
      {__LINE__, R"("a\u0000b")"},
      {__LINE__, "\"a\xff\xfe\""},
      {__LINE__, "\"" + std::string(70000, 'a') + "\""},
      {__LINE__, "\"" + std::string(300, '/') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string uid = "odd-" + std::to_string(c.line);
    // The payload is put together by hand because respTo is already JSON text and one row holds
    // bytes that are not valid in it. The uid comes from the row's line number, so each row waits
    // for its own reply.
    hub_->PublishRaw(kAdapterCmd, R"({"type":"cmd.app.get_state","serv":"vexo","val_t":"null",)"
                                  R"("uid":")" +
                                      uid + R"(","resp_to":)" + c.respTo + "}");
    auto reply = hub_->WaitForReply(uid, "evt.app.manifest_report");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->topic, kAdapterEvt);
  }
  Settle();
  // One refusal per row and no lost connection: a bad topic passed on to the broker would show up
  // in the second count even if the replies still came after a reconnect.
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err, "Reply topic refused: "),
            static_cast<int>(std::size(cases)));
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err, "<MqttAd> Connection lost"), 0);
}

TEST_F(RouterFrameTest, AdapterCommandsSaveBothFilesAndOtherServicesSaveNothing) {
  struct Case {
    int line;
    std::string type;
    std::string serv;
    std::string valT;
    std::string val;
    bool saved;
  };
  // Whether a save happens hangs on the service name and the value type, not on the command being
  // known: cmd.no.such_type still saves, while Vexo with a capital letter counts as another
  // service.
  const Case cases[] = {
      {__LINE__, "cmd.app.get_state", "vexo", "null", "", true},
      {__LINE__, "cmd.thing.inclusion", "vexo", "null", "", true},
      {__LINE__, "cmd.network.get_all_nodes", "vexo", "null", "", true},
      {__LINE__, "cmd.thing.get_inclusion_report", "vexo", "null", "", true},
      {__LINE__, "cmd.no.such_type", "vexo", "null", "", true},
      {__LINE__, "cmd.app.get_state", "Vexo", "null", "", false},
      {__LINE__, "cmd.app.get_state", "other", "null", "", false},
      // A known service with a value of the wrong type stops before the save.
      {__LINE__, "cmd.app.get_manifest", "vexo", "int", "3", false},
      {__LINE__, "cmd.log.set_level", "vexo", "bool", "true", false},
      {__LINE__, "cmd.thing.delete", "vexo", "string", "\"X1\"", false},
      {__LINE__, "cmd.config.extended_set", "vexo", "string", "\"x\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both files are reset for every row, otherwise a save made by an earlier row would pass for
    // one made by this row.
    WriteText(workDir_ / "data" / "config.json", kMarker);
    WriteText(workDir_ / "data" / "state.xml", "marker");
    std::string uid = hub_->Send(kAdapterCmd, c.type, c.serv, c.valT, c.val, "test/frame");
    // The wait itself must not cause a save, or the marker would be gone in the rows that expect
    // it to stay.
    SettleWithoutSaving();
    if (c.saved) {
      EXPECT_EQ(ConfigFile()["configured_by"], "auto");
      EXPECT_THAT(StateFile(), ::testing::StartsWith("<States>"));
    } else {
      EXPECT_EQ(ReadText(workDir_ / "data" / "config.json"), kMarker);
      EXPECT_EQ(StateFile(), "marker");
    }
    // Only the first row, a get_state for the exact service name, may be answered. The other ten
    // must leave no message with their uid, saved or not.
    if (c.type != "cmd.app.get_state" || !c.saved) {
      EXPECT_TRUE(hub_->WithCorid(uid).empty());
    }
  }
  EXPECT_TRUE(log_.Has(spdlog::level::err, "Incorrect request format "));
}

TEST_F(RouterFrameTest, BadMessagesDoNotStopTheRouter) {
  tools::SpeakerSim& sim = AddSpeaker("GOOD1");
  sim.SetVolume(33);
  // The list runs from text that is no JSON, through JSON of the wrong shape and values that
  // contradict their val_t, to commands for a missing speaker and unusual topic addresses.
  const std::vector<std::pair<std::string, std::string>> raw = {
      {kAdapterCmd, "not json at all"},
      {kAdapterCmd, ""},
      {kAdapterCmd, "[1,2,3]"},
      {kAdapterCmd, "{\"type\":5,\"serv\":\"vexo\"}"},
      {kAdapterCmd, "{\"serv\":\"vexo\"}"},
      {kAdapterCmd, "{\"type\":\"cmd.thing.delete\",\"serv\":\"vexo\",\"val_t\":\"str_map\"}"},
      {kAdapterCmd,
       "{\"type\":\"cmd.app.get_manifest\",\"serv\":\"vexo\",\"val_t\":\"string\","
       "\"val\":{\"a\":1}}"},
      {kAdapterCmd,
       "{\"type\":\"cmd.config.extended_set\",\"serv\":\"vexo\",\"val_t\":\"object\","
       "\"val\":\"{broken\"}"},
      {kAdapterCmd,
       "{\"type\":\"cmd.config.extended_set\",\"serv\":\"vexo\",\"val_t\":\"object\","
       "\"val\":{\"players\":[{\"deep\":[1,{\"x\":null}]},7,true]}}"},
      {DeviceCmdTopic("GOOD1"), "{\"type\":\"cmd.playback.set\",\"serv\":\"media_player\"}"},
      {DeviceCmdTopic("GOOD1"),
       "{\"type\":\"cmd.playbackmode.set\",\"serv\":\"media_player\","
       "\"val_t\":\"bool_map\",\"val\":[true]}"},
      {DeviceCmdTopic("GOOD1"),
       "{\"type\":\"cmd.volume.set\",\"serv\":\"media_player\","
       "\"val_t\":\"int\",\"val\":\"loud\"}"},
      {DeviceCmdTopic("MISSING"),
       "{\"type\":\"cmd.playback.set\",\"serv\":\"media_player\","
       "\"val_t\":\"string\",\"val\":\"play\"}"},
      {DeviceCmdTopic("MISSING"),
       "{\"type\":\"cmd.mute.set\",\"serv\":\"media_player\","
       "\"val_t\":\"bool\",\"val\":true}"},
      {DeviceCmdTopic("MISSING"),
       "{\"type\":\"cmd.standby.set\",\"serv\":\"media_player\","
       "\"val_t\":\"bool\",\"val\":false}"},
      {"pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player",
       "{\"type\":\"cmd.volume.get_report\","
       "\"serv\":\"media_player\"}"},
      {"pt:j1/mt:cmd/rt:dev/rn:vexo/ad:1/sv:media_player/ad:x/", "{}"},
  };
  for (const auto& [topic, payload] : raw) {
    hub_->PublishRaw(topic, payload);
  }
  // GOOD1 was the target of three of the bad messages, so an answer from it shows that commands
  // for this speaker still get through. The get_state request further down does the same for
  // adapter commands.
  std::string uid =
      hub_->Send(DeviceCmdTopic("GOOD1"), "cmd.volume.get_report", "media_player", "null", "");
  auto report = hub_->WaitForReply(uid, "evt.volume.report", 30s);
  ASSERT_TRUE(report) << "the router stopped answering";
  EXPECT_EQ(report->Val(), 33);
  std::string state =
      hub_->Send(kAdapterCmd, "cmd.app.get_state", "vexo", "null", "", "test/after-burst");
  EXPECT_TRUE(hub_->WaitForReply(state, "evt.app.manifest_report"));
  EXPECT_EQ(sim.Volume(), 33);
}

}  // namespace
}  // namespace vexo::router::testing
