// Speaker commands through the real broker to simulated speakers.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/router/router_fixture.h"

namespace vexo::router::testing {
namespace {

using ::testing::ElementsAre;

// The raw volume answer in VolumeThatIsNoNumberIsReportedAsZero repeats this id inside its XML, so
// the two change together.
constexpr char kId[] = "A81B6A536A98";

// Picks the key documents out of the simulator's request record, in the order they are listed
// there. Reads are left out, so a test can state the exact key sequence without counting the
// status reads around it.
std::vector<std::string> KeyBodies(const tools::SpeakerSim& sim) {
  std::vector<std::string> out;
  for (const tools::SimRequest& r : sim.Requests()) {
    if (r.method == "POST" && r.path == "/key") {
      out.push_back(r.body);
    }
  }
  return out;
}

std::string Press(const std::string& key) {
  return "<key state=\"press\" sender=\"Gabbo\">" + key + "</key>";
}
// In these tests a release is expected only after the POWER press that wakes a speaker; the other
// keys, and POWER from cmd.standby.set, are a press alone.
std::string Release(const std::string& key) {
  return "<key state=\"release\" sender=\"Gabbo\">" + key + "</key>";
}

// Filters by method as well as path, because the same path also serves reads: /volume is fetched
// with GET and set with POST.
std::vector<tools::SimRequest> Posts(const tools::SpeakerSim& sim, const std::string& path) {
  std::vector<tools::SimRequest> out;
  for (const tools::SimRequest& r : sim.Requests()) {
    if (r.method == "POST" && r.path == path) {
      out.push_back(r);
    }
  }
  return out;
}

using RouterMediaTest = RouterTest;

TEST_F(RouterMediaTest, VolumeSetSendsIntegersAsTheyAreAndReportsWhatTheSpeakerTook) {
  struct Case {
    int line;
    std::string val;
    int failStatus;  // 0: the speaker accepts
    std::string body;
    std::optional<int> reported;
  };
  // The body carries the number as given and the report carries what the speaker made of it: 150
  // goes out as 150 but comes back as 100, and -5 comes back as 0. A report that merely echoed the
  // command would fail these two rows.
  const Case cases[] = {
      {__LINE__, "30", 0, "<volume>30</volume>", 30},
      {__LINE__, "150", 0, "<volume>150</volume>", 100},
      {__LINE__, "-5", 0, "<volume>-5</volume>", 0},
      {__LINE__, "40", 400, "<volume>40</volume>", std::nullopt},
  };
  tools::SpeakerSim& sim = AddSpeaker(kId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim.ClearRequests();
    sim.SetVolume(10);
    if (c.failStatus != 0) {
      sim.FailNext("/volume", c.failStatus);
    }
    std::string uid =
        hub_->Send(DeviceCmdTopic(kId), "cmd.volume.set", "media_player", "int", c.val);
    Settle();
    auto posts = Posts(sim, "/volume");
    // Exactly one POST is expected in the refused row too, so a 400 is neither retried nor
    // reported.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, c.body);
    auto reports = hub_->WithCorid(uid);
    if (!c.reported) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].topic, DeviceEvtTopic(kId));
    EXPECT_EQ(reports[0].Type(), "evt.volume.report");
    EXPECT_EQ(reports[0].Str("serv"), "media_player");
    EXPECT_EQ(reports[0].Str("val_t"), "int");
    EXPECT_EQ(reports[0].Val(), *c.reported);
  }
}

TEST_F(RouterMediaTest, VolumeSetWithoutAnIntegerSendsNothing) {
  struct Case {
    int line;
    std::string valT;
    std::string val;
  };
  // Both the label and the value have to be an integer: 30 labelled float is refused, and so is
  // 1e2, which equals 100 but is written as a floating-point number.
  const Case cases[] = {
      {__LINE__, "string", "\"30\""}, {__LINE__, "int", "\"30\""}, {__LINE__, "int", "12.5"},
      {__LINE__, "int", "1e2"},       {__LINE__, "int", ""},       {__LINE__, "float", "30"},
      {__LINE__, "null", ""},
  };
  tools::SpeakerSim& sim = AddSpeaker(kId);
  sim.SetVolume(25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string uid =
        hub_->Send(DeviceCmdTopic(kId), "cmd.volume.set", "media_player", c.valT, c.val);
    Settle();
    EXPECT_TRUE(hub_->WithCorid(uid).empty());
  }
  // The request record is not cleared between rows, so one check here covers all seven, and the
  // log must hold one error for each.
  EXPECT_TRUE(Posts(sim, "/volume").empty());
  EXPECT_EQ(sim.Volume(), 25);
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err, "Volume error"),
            static_cast<int>(std::size(cases)));
}

TEST_F(RouterMediaTest, MuteSetWithATruthValuePressesOnlyWhenTheStateDiffers) {
  struct Case {
    int line;
    bool mutedBefore;
    std::string valT;
    std::string val;
    std::size_t presses;
    bool reported;
  };
  // With a bool the command names the wanted state, so muting a muted speaker presses nothing yet
  // still reports true. The MUTE key only toggles, which is why the press depends on the state
  // before.
  const Case cases[] = {
      {__LINE__, false, "bool", "true", 1, true},
      {__LINE__, false, "bool", "false", 0, false},
      {__LINE__, true, "bool", "true", 0, true},
      {__LINE__, true, "bool", "false", 1, false},
      // Any other value keeps the toggle.
      {__LINE__, false, "string", "\"on\"", 1, true},
      {__LINE__, true, "null", "", 1, false},
  };
  tools::SpeakerSim& sim = AddSpeaker(kId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim.SetMuted(c.mutedBefore);
    sim.ClearRequests();
    std::string uid =
        hub_->Send(DeviceCmdTopic(kId), "cmd.mute.set", "media_player", c.valT, c.val);
    auto report = hub_->WaitForReply(uid, "evt.mute.report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->topic, DeviceEvtTopic(kId));
    EXPECT_EQ(report->Str("val_t"), "bool");
    EXPECT_EQ(report->Val(), c.reported);
    EXPECT_EQ(KeyBodies(sim), std::vector<std::string>(c.presses, Press("MUTE")));
    EXPECT_EQ(sim.Muted(), c.reported);
  }
}

TEST_F(RouterMediaTest, StandbySetWithATruthValuePressesPowerOnlyWhenNeeded) {
  struct Case {
    int line;
    bool standbyBefore;
    std::string valT;
    std::string val;
    bool pressed;
  };
  const Case cases[] = {
      {__LINE__, false, "bool", "true", true},    {__LINE__, false, "bool", "false", false},
      {__LINE__, true, "bool", "true", false},    {__LINE__, true, "bool", "false", true},
      {__LINE__, false, "string", "\"x\"", true}, {__LINE__, true, "null", "", true},
  };
  tools::SpeakerSim& sim = AddSpeaker(kId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim.SetStandby(c.standbyBefore);
    sim.ClearRequests();
    std::string uid =
        hub_->Send(DeviceCmdTopic(kId), "cmd.standby.set", "media_player", c.valT, c.val);
    // No report follows a standby command, so there is no reply to wait for and the router has to
    // be given time to finish before the keys are looked at.
    Settle();
    EXPECT_TRUE(hub_->WithCorid(uid).empty());
    EXPECT_EQ(KeyBodies(sim),
              c.pressed ? std::vector<std::string>{Press("POWER")} : std::vector<std::string>{});
    // POWER flips the state, so the expected end state is the exclusive or of the two flags:
    // standby before and pressed gives awake, awake before and not pressed stays awake.
    EXPECT_EQ(sim.Standby(), c.standbyBefore != c.pressed);
  }
}

TEST_F(RouterMediaTest, PlaybackModeSetPressesTheKeysInOrderAndReportsOneSecondLater) {
  tools::SpeakerSim& sim = AddSpeaker(kId);
  sim.SetShuffle(true);
  sim.SetRepeat("REPEAT_ALL");
  // Key order decides the result here: REPEAT_OFF goes last and undoes REPEAT_ONE, so the report
  // says repeat_one false although the command asked for true. The report shows the speaker's
  // state after the keys, not the request.
  std::string uid = hub_->Send(DeviceCmdTopic(kId), "cmd.playbackmode.set", "media_player",
                               "bool_map", R"({"shuffle":false,"repeat_one":true,"repeat":false})");
  auto report = hub_->WaitForReply(uid, "evt.playbackmode.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Str("val_t"), "bool_map");
  EXPECT_EQ(report->Val(), json::parse(R"({"shuffle":false,"repeat_one":false,"repeat":false})"));
  EXPECT_THAT(KeyBodies(sim),
              ElementsAre(Press("SHUFFLE_OFF"), Press("REPEAT_ONE"), Press("REPEAT_OFF")));
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(1s));
}

TEST_F(RouterMediaTest, PlaybackModeSetWakesASpeakerInStandbyFirst) {
  tools::SpeakerSim& sim = AddSpeaker(kId);
  sim.SetStandby(true);
  // Only repeat is given, so no key is sent for shuffle or repeat_one; missing members are not
  // taken as false. The wake-up is a press and a release of POWER, both before the mode key.
  std::string uid = hub_->Send(DeviceCmdTopic(kId), "cmd.playbackmode.set", "media_player",
                               "bool_map", R"({"repeat":true})");
  auto report = hub_->WaitForReply(uid, "evt.playbackmode.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Val()["repeat"], true);
  EXPECT_EQ(report->Val()["repeat_one"], false);
  EXPECT_THAT(KeyBodies(sim), ElementsAre(Press("POWER"), Release("POWER"), Press("REPEAT_ALL")));
}

TEST_F(RouterMediaTest, TogglePlayPauseWakesASpeakerInStandbyAndJudgesThreeSecondsLater) {
  tools::SpeakerSim& sim = AddSpeaker(kId);
  sim.SetStandby(true);
  std::string uid = hub_->Send(DeviceCmdTopic(kId), "cmd.playback.set", "media_player", "string",
                               "\"toggle_play_pause\"");
  auto report = hub_->WaitForReply(uid, "evt.playback.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->topic, DeviceEvtTopic(kId));
  EXPECT_EQ(report->Str("val_t"), "string");
  // Waking puts the simulated speaker into play; the toggle then pauses it.
  EXPECT_EQ(report->Val(), "pause");
  EXPECT_EQ(sim.PlayStatus(), "PAUSE_STATE");

  // Each request is flattened to method, path and body, so that one list checks reads and keys
  // together. The first read finds the standby, the second follows the wake-up, and the last one,
  // after the toggle, gives the state that is reported.
  std::vector<std::string> seen;
  for (const tools::SimRequest& r : sim.Requests()) {
    seen.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
  }
  EXPECT_THAT(seen, ElementsAre("GET /now_playing", "POST /key " + Press("POWER"),
                                "POST /key " + Release("POWER"), "GET /now_playing",
                                "POST /key " + Press("PLAY_PAUSE"), "GET /now_playing"));
  // Index 1 is the POWER press and index 2 its release, as in the list above; of these two only
  // the press carries a content type.
  auto requests = sim.Requests();
  EXPECT_TRUE(requests[1].headers.contains("content-type"));
  EXPECT_FALSE(requests[2].headers.contains("content-type"));
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(3s));
}

TEST_F(RouterMediaTest, PlayThatDoesNotTakeIsRetriedThenPressedOnceMore) {
  tools::SpeakerSim& sim = AddSpeaker(kId);
  sim.SetPlayStatus("PAUSE_STATE");
  // The read before the key, the read 3 s after it and two retries see STOP_STATE.
  sim.StopStateReads(4);
  std::string uid =
      hub_->Send(DeviceCmdTopic(kId), "cmd.playback.set", "media_player", "string", "\"play\"");
  auto report = hub_->WaitForReply(uid, "evt.playback.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Val(), "play");
  // These figures belong together: four reads of STOP_STATE lead to five presses, two log lines
  // and four pauses. Another number of stop reads or another retry limit can shift several of
  // them, so they need checking as a set.
  EXPECT_EQ(KeyBodies(sim), std::vector<std::string>(5, Press("PLAY")));
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::info, "Trying to execute command..."), 2);
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(3s, 1s, 1s, 1s));
}

// A value passed through as a key name goes into the key document as it is, so only plain key
// names are sent; anything else must not even wake the speaker.
TEST_F(RouterMediaTest, PlaybackSetWithAValueThatIsNoKeyNameSendsNothingAndReportsNothing) {
  struct Case {
    int line;
    std::string val;
  };
  // The first value would close the key element and open a second one for POWER, so one command
  // would carry two keys. The 33 letters are plain capitals like a real key name and are refused
  // for their length.
  const Case cases[] = {
      {__LINE__, R"("PLAY</key><key state=\"press\" sender=\"Gabbo\">POWER")"},
      {__LINE__, R"("stop")"},
      {__LINE__, R"("")"},
      {__LINE__, "\"" + std::string(33, 'A') + "\""},
      // Not a text at all: the value is taken as empty.
      {__LINE__, "5"},
  };
  tools::SpeakerSim& sim = AddSpeaker(kId);
  // In standby an accepted value would cause a wake-up with POWER, so an empty request record
  // shows that the value is checked before the speaker is contacted at all.
  sim.SetStandby(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim.ClearRequests();
    std::string uid =
        hub_->Send(DeviceCmdTopic(kId), "cmd.playback.set", "media_player", "string", c.val);
    Settle();
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_TRUE(hub_->WithCorid(uid).empty());
  }
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err, "Error when setting playback: "),
            static_cast<int>(std::size(cases)));
  EXPECT_TRUE(sleeper_.Waits().empty());
  // A key name that is one goes through as it is.
  std::string uid =
      hub_->Send(DeviceCmdTopic(kId), "cmd.playback.set", "media_player", "string", R"("POWER")");
  ASSERT_TRUE(hub_->WaitForReply(uid, "evt.playback.report"));
  // Only the last key counts, as waking may put a press and a release of POWER before it. A
  // wake-up ends in a release, so a press at the end is the command's own.
  EXPECT_EQ(KeyBodies(sim).back(), Press("POWER"));
}

TEST_F(RouterMediaTest, RefusedNextTrackStillReportsTheMetadata) {
  tools::SpeakerSim& sim = AddSpeaker(kId);
  sim.FailNext("/key", 500);
  std::string uid = hub_->Send(DeviceCmdTopic(kId), "cmd.playback.set", "media_player", "string",
                               "\"next_track\"");
  auto report = hub_->WaitForReply(uid, "evt.metadata.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Str("val_t"), "str_map");
  EXPECT_EQ(report->Val()["track"], sim.TrackName());
  EXPECT_TRUE(report->Val().contains("album"));
  EXPECT_TRUE(report->Val().contains("artist"));
  Settle();
  // A skip is answered with metadata only. The wait before this gives a playback report time to
  // arrive, so its absence means something.
  EXPECT_TRUE(hub_->Matching([&](const Received& r) {
                    return r.Corid() == uid && r.Type() == "evt.playback.report";
                  })
                  .empty());
  EXPECT_TRUE(
      log_.Has(spdlog::level::info, "You just skipped a track and metadata should be sent now"));
}

TEST_F(RouterMediaTest, GetReportsForAnUnknownSpeakerCarryEmptyValues) {
  struct Case {
    int line;
    std::string type;
    std::string reportType;
    json value;
  };
  const Case cases[] = {
      {__LINE__, "cmd.playback.get_report", "evt.playback.report", "pause"},
      {__LINE__, "cmd.metadata.get_report", "evt.metadata.report",
       json::parse(R"({"album":"","artist":"","track":""})")},
      {__LINE__, "cmd.volume.get_report", "evt.volume.report", 0},
      {__LINE__, "cmd.mute.get_report", "evt.mute.report", false},
      {__LINE__, "cmd.playbackmode.get_report", "evt.playbackmode.report",
       json::parse(R"({"repeat":false,"repeat_one":false,"shuffle":false})")},
  };
  AddSpeaker(kId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string uid = hub_->Send(DeviceCmdTopic("NOSUCHID"), c.type, "media_player", "null", "");
    auto report = hub_->WaitForReply(uid, c.reportType);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->topic, DeviceEvtTopic("NOSUCHID"));
    EXPECT_EQ(report->Val(), c.value);
  }
  EXPECT_TRUE(log_.Has(spdlog::level::err, "Could not find device with given deviceID"));
}

TEST_F(RouterMediaTest, GetReportsReadTheSpeakerNamedByTheTopic) {
  tools::SpeakerSim& sim = AddSpeaker(kId);
  sim.SetVolume(42);
  sim.SetMuted(true);
  sim.SetRepeat("REPEAT_ONE");
  sim.SetPlayStatus("PLAY_STATE");
  // The hub may append "_0" to a service address.
  std::string vol = hub_->Send(DeviceCmdTopic(std::string(kId) + "_0"), "cmd.volume.get_report",
                               "media_player", "null", "");
  std::string mute =
      hub_->Send(DeviceCmdTopic(kId), "cmd.mute.get_report", "media_player", "null", "");
  std::string modes =
      hub_->Send(DeviceCmdTopic(kId), "cmd.playbackmode.get_report", "media_player", "null", "");
  auto volReport = hub_->WaitForReply(vol, "evt.volume.report");
  ASSERT_TRUE(volReport);
  // The report topic carries the id without the "_0" of the request, so both forms of address lead
  // to the same event topic.
  EXPECT_EQ(volReport->topic, DeviceEvtTopic(kId));
  EXPECT_EQ(volReport->Val(), 42);
  EXPECT_EQ(hub_->WaitForReply(mute, "evt.mute.report")->Val(), true);
  auto modeReport = hub_->WaitForReply(modes, "evt.playbackmode.report");
  ASSERT_TRUE(modeReport);
  EXPECT_EQ(modeReport->Val()["repeat_one"], true);
  EXPECT_EQ(modeReport->Val()["repeat"], false);
  // A speaker in standby plays nothing, whatever its status says.
  sim.SetStandby(true);
  std::string play =
      hub_->Send(DeviceCmdTopic(kId), "cmd.playback.get_report", "media_player", "null", "");
  EXPECT_EQ(hub_->WaitForReply(play, "evt.playback.report")->Val(), "pause");
  // The last reads are kept in the shared state record.
  states_.With([](const model::States& s) {
    // The record keeps the volume as text, hence "42" in quotes. Source shows STANDBY because the
    // playback read came last, after the speaker was put in standby.
    EXPECT_EQ(s.Volume.Targetvolume, "42");
    EXPECT_EQ(s.NowPlaying.Source, "STANDBY");
  });
}

TEST_F(RouterMediaTest, VolumeThatIsNoNumberIsReportedAsZero) {
  tools::SpeakerSim& sim = AddSpeaker(kId);
  // Neither volume field holds a number, so falling back from one to the other could not rescue
  // the value, while the rest of the answer is well formed.
  sim.SetRawAnswer("/volume", 200,
                   "<volume deviceID=\"A81B6A536A98\"><targetvolume>abc</targetvolume>"
                   "<actualvolume>abc</actualvolume><muteenabled>false</muteenabled></volume>");
  std::string uid =
      hub_->Send(DeviceCmdTopic(kId), "cmd.volume.get_report", "media_player", "null", "");
  auto report = hub_->WaitForReply(uid, "evt.volume.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Val(), 0);
  EXPECT_TRUE(log_.Has(spdlog::level::err, "volume \"abc\" is not a decimal integer"));
}

TEST_F(RouterMediaTest, UnknownMediaPlayerCommandIsDropped) {
  tools::SpeakerSim& sim = AddSpeaker(kId);
  // The type looks like the known playback commands but is not one of them. The empty request
  // record shows that it is dropped before the speaker is even read.
  std::string uid =
      hub_->Send(DeviceCmdTopic(kId), "cmd.playback.stop", "media_player", "null", "");
  Settle();
  EXPECT_TRUE(hub_->WithCorid(uid).empty());
  EXPECT_TRUE(sim.Requests().empty());
}

}  // namespace
}  // namespace vexo::router::testing
