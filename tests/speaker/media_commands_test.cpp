// The speaker commands as a worker carries them out on a simulated speaker.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/speaker/worker_fixture.h"

namespace vexo::speaker::testing {
namespace {

using ::testing::ElementsAre;

// Copies out the POSTs to one path in the order the simulator recorded them. Filtering by method
// matters because closing reads and the settling command put GETs on the same path.
std::vector<tools::SimRequest> Posts(const tools::SpeakerSim& sim, const std::string& path) {
  std::vector<tools::SimRequest> out;
  for (const tools::SimRequest& r : sim.Requests()) {
    if (r.method == "POST" && r.path == path) {
      out.push_back(r);
    }
  }
  return out;
}

using json = nlohmann::json;
using namespace std::chrono_literals;
using MediaCommandTest = WorkerTest;

// The number goes out exactly as the command gave it, with no clamping first, while the report
// carries what the speaker holds afterwards. For 150 the body says 150, the simulator ends at 100
// and the report says 100; for -5 it says 0.
TEST_F(MediaCommandTest, VolumeSetSendsIntegersAsTheyAreAndReportsWhatTheSpeakerTook) {
  struct Case {
    int line;
    std::string val;
    int failStatus;  // 0: the speaker accepts
    std::string body;
    std::optional<int> reported;
  };
  const Case cases[] = {
      {__LINE__, "30", 0, "<volume>30</volume>", 30},
      {__LINE__, "150", 0, "<volume>150</volume>", 100},
      {__LINE__, "-5", 0, "<volume>-5</volume>", 0},
      {__LINE__, "40", 400, "<volume>40</volume>", std::nullopt},
  };
  tools::SpeakerSim& sim = *sim_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim.ClearRequests();
    // Each row starts from 10, a volume that no row expects back, so a report taken from a stale
    // read cannot pass as the right answer.
    sim.SetVolume(10);
    if (c.failStatus != 0) {
      sim.FailNext("/volume", c.failStatus);
    }
    std::string uid = Send("cmd.volume.set", "int", c.val);
    // That a report is absent can only be judged once the worker is through with the command.
    // Settle sends a further command and waits for it; that command reads /volume, which adds a
    // GET to the request log but no POST.
    Settle();
    auto posts = Posts(sim, "/volume");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, c.body);
    auto reports = published_.WithCorid(uid);
    // A refused post leads to no report at all. The row ends here because there is no first report
    // to index and no expected value to unwrap.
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

// The declared type and the value must both fit. A float 30 is refused although the number is
// whole, an int written as 1e2 although it equals 100, and an int in quotes although its digits
// are right.
TEST_F(MediaCommandTest, VolumeSetWithoutAnIntegerSendsNothing) {
  struct Case {
    int line;
    std::string valT;
    std::string val;
  };
  const Case cases[] = {
      {__LINE__, "string", "\"30\""}, {__LINE__, "int", "\"30\""}, {__LINE__, "int", "12.5"},
      {__LINE__, "int", "1e2"},       {__LINE__, "int", ""},       {__LINE__, "float", "30"},
      {__LINE__, "null", ""},
  };
  tools::SpeakerSim& sim = *sim_;
  // 25 matches none of the values in the table, so the final volume check would show it if any row
  // had got through.
  sim.SetVolume(25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string uid = Send("cmd.volume.set", c.valT, c.val);
    Settle();
    EXPECT_TRUE(published_.WithCorid(uid).empty());
  }
  // The request log is not cleared inside the loop, so this one check covers every row.
  EXPECT_TRUE(Posts(sim, "/volume").empty());
  EXPECT_EQ(sim.Volume(), 25);
  // Each refused row logs one error, so seven rows must give exactly seven.
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err, "Volume error"),
            static_cast<int>(std::size(cases)));
}

// A bool names the wanted state, and the key, which can only flip it, is pressed just when the
// speaker is in the other one. Other types flip blindly: the text "on" mutes an unmuted speaker
// only because that is the opposite state.
TEST_F(MediaCommandTest, MuteSetWithATruthValuePressesOnlyWhenTheStateDiffers) {
  struct Case {
    int line;
    bool mutedBefore;
    std::string valT;
    std::string val;
    std::size_t presses;
    bool reported;
  };
  const Case cases[] = {
      {__LINE__, false, "bool", "true", 1, true},
      {__LINE__, false, "bool", "false", 0, false},
      {__LINE__, true, "bool", "true", 0, true},
      {__LINE__, true, "bool", "false", 1, false},
      // Any other value keeps the toggle.
      {__LINE__, false, "string", "\"on\"", 1, true},
      {__LINE__, true, "null", "", 1, false},
  };
  tools::SpeakerSim& sim = *sim_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim.SetMuted(c.mutedBefore);
    sim.ClearRequests();
    std::string uid = Send("cmd.mute.set", c.valT, c.val);
    // A report is due in every row, even with no press: an unmuted speaker told false gets zero
    // MUTE keys and still reports false.
    auto report = published_.WaitForReply(uid, "evt.mute.report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->topic, DeviceEvtTopic(kId));
    EXPECT_EQ(report->Str("val_t"), "bool");
    EXPECT_EQ(report->Val(), c.reported);
    // The expected list is the press body repeated by count, so zero presses compare against an
    // empty list. A release body would also fail the match, since MUTE is sent as a press alone.
    EXPECT_EQ(KeyBodies(sim), std::vector<std::string>(c.presses, Press("MUTE")));
    EXPECT_EQ(sim.Muted(), c.reported);
  }
}

// Same rule as for mute, with POWER as the flipping key, but this command publishes no report. The
// outcome is therefore read from the keys and the simulator's own state.
TEST_F(MediaCommandTest, StandbySetWithATruthValuePressesPowerOnlyWhenNeeded) {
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
  tools::SpeakerSim& sim = *sim_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim.SetStandby(c.standbyBefore);
    sim.ClearRequests();
    std::string uid = Send("cmd.standby.set", c.valT, c.val);
    Settle();
    EXPECT_TRUE(published_.WithCorid(uid).empty());
    // Standby is set with a single press of POWER. Waking a speaker for another command sends a
    // press and a release, so the two sequences must not be merged without changing these
    // expectations.
    EXPECT_EQ(KeyBodies(sim),
              c.pressed ? std::vector<std::string>{Press("POWER")} : std::vector<std::string>{});
    // A press flips the state and no press keeps it, so the end state is the exclusive or of the
    // two flags: standby before and pressed gives true != true, which is awake.
    EXPECT_EQ(sim.Standby(), c.standbyBefore != c.pressed);
  }
}

// The keys follow a fixed order and the report is read back from the speaker, not copied from the
// command. Here REPEAT_ONE is pressed and then undone by REPEAT_OFF, so repeat_one comes back
// false although true was asked for.
TEST_F(MediaCommandTest, PlaybackModeSetPressesTheKeysInOrderAndReportsOneSecondLater) {
  tools::SpeakerSim& sim = *sim_;
  // Shuffle and repeat start switched on, so the false values in the report can only come from the
  // keys having worked.
  sim.SetShuffle(true);
  sim.SetRepeat("REPEAT_ALL");
  std::string uid = Send("cmd.playbackmode.set", "bool_map",
                         R"({"shuffle":false,"repeat_one":true,"repeat":false})");
  auto report = published_.WaitForReply(uid, "evt.playbackmode.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Str("val_t"), "bool_map");
  EXPECT_EQ(report->Val(), json::parse(R"({"shuffle":false,"repeat_one":false,"repeat":false})"));
  EXPECT_THAT(KeyBodies(sim),
              ElementsAre(Press("SHUFFLE_OFF"), Press("REPEAT_ONE"), Press("REPEAT_OFF")));
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(1s));
}

// The wake-up keys must come before the mode key. Modes missing from the map press nothing: with
// only repeat given, one mode key follows, yet the report still carries repeat_one.
TEST_F(MediaCommandTest, PlaybackModeSetWakesASpeakerInStandbyFirst) {
  tools::SpeakerSim& sim = *sim_;
  sim.SetStandby(true);
  std::string uid = Send("cmd.playbackmode.set", "bool_map", R"({"repeat":true})");
  auto report = published_.WaitForReply(uid, "evt.playbackmode.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Val()["repeat"], true);
  EXPECT_EQ(report->Val()["repeat_one"], false);
  EXPECT_THAT(KeyBodies(sim), ElementsAre(Press("POWER"), Release("POWER"), Press("REPEAT_ALL")));
}

TEST_F(MediaCommandTest, TogglePlayPauseWakesASpeakerInStandbyAndJudgesThreeSecondsLater) {
  tools::SpeakerSim& sim = *sim_;
  sim.SetStandby(true);
  std::string uid = Send("cmd.playback.set", "string", "\"toggle_play_pause\"");
  auto report = published_.WaitForReply(uid, "evt.playback.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->topic, DeviceEvtTopic(kId));
  EXPECT_EQ(report->Str("val_t"), "string");
  // Waking puts the simulated speaker into play; the toggle then pauses it.
  EXPECT_EQ(report->Val(), "pause");
  EXPECT_EQ(sim.PlayStatus(), "PAUSE_STATE");

  // The whole conversation is compared, GETs included: a read that finds standby, the wake-up, a
  // second read, the toggle and the closing read. Settle is not used here because its own GET
  // /volume could join the list.
  std::vector<std::string> seen;
  for (const tools::SimRequest& r : sim.Requests()) {
    seen.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
  }
  EXPECT_THAT(seen, ElementsAre("GET /now_playing", "POST /key " + Press("POWER"),
                                "POST /key " + Release("POWER"), "GET /now_playing",
                                "POST /key " + Press("PLAY_PAUSE"), "GET /now_playing"));
  auto requests = sim.Requests();
  // Index 1 is the POWER press and index 2 its release. Only the press carries a content type, a
  // difference that code sharing one send path for both has to keep.
  EXPECT_TRUE(requests[1].headers.contains("content-type"));
  EXPECT_FALSE(requests[2].headers.contains("content-type"));
  // The single wait lies between the toggle and the closing read; waking adds none of its own.
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(3s));
}

TEST_F(MediaCommandTest, PlayThatDoesNotTakeIsRetriedThenPressedOnceMore) {
  tools::SpeakerSim& sim = *sim_;
  // The underlying state is paused, which differs both from the STOP_STATE shown for a while and
  // from the play that must be reported.
  sim.SetPlayStatus("PAUSE_STATE");
  // The read before the key, the read 3 s after it and two retries see STOP_STATE.
  sim.StopStateReads(4);
  std::string uid = Send("cmd.playback.set", "string", "\"play\"");
  auto report = published_.WaitForReply(uid, "evt.playback.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Val(), "play");
  // The figures belong together: four stopped reads go with five presses, one wait of 3 s and
  // three of 1 s. A change to the retry loop has to be followed through all of them.
  EXPECT_EQ(KeyBodies(sim), std::vector<std::string>(5, Press("PLAY")));
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::info, "Trying to execute command..."), 2);
  EXPECT_THAT(sleeper_.Waits(), ElementsAre(3s, 1s, 1s, 1s));
}

// A value passed through as a key name goes into the key document as it is, so only plain key
// names are sent; anything else must not even wake the speaker.
TEST_F(MediaCommandTest, PlaybackSetWithAValueThatIsNoKeyNameSendsNothingAndReportsNothing) {
  struct Case {
    int line;
    std::string val;
  };
  // Once unescaped, the first row would close the key element and open a second one for POWER. The
  // row of 33 capitals fails on length alone, as its letters are otherwise like those of a real
  // key name.
  const Case cases[] = {
      {__LINE__, R"("PLAY</key><key state=\"press\" sender=\"Gabbo\">POWER")"},
      {__LINE__, R"("stop")"},
      {__LINE__, R"("")"},
      {__LINE__, "\"" + std::string(33, 'A') + "\""},
      // Not a text at all: the value is taken as empty.
      {__LINE__, "5"},
  };
  tools::SpeakerSim& sim = *sim_;
  // Standby makes a premature wake-up visible: its POWER keys would push the request count above
  // one.
  sim.SetStandby(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim.ClearRequests();
    std::string uid = Send("cmd.playback.set", "string", c.val);
    Settle();
    // Only the settling command's read reached the speaker.
    ASSERT_EQ(sim.Requests().size(), 1u);
    EXPECT_EQ(sim.Requests()[0].path, "/volume");
    EXPECT_TRUE(published_.WithCorid(uid).empty());
  }
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err, "Error when setting playback: "),
            static_cast<int>(std::size(cases)));
  EXPECT_TRUE(sleeper_.Waits().empty());
  // A key name that is one goes through as it is.
  std::string uid = Send("cmd.playback.set", "string", R"("POWER")");
  ASSERT_TRUE(published_.WaitForReply(uid, "evt.playback.report"));
  // Only the last body is compared, because the speaker is still in standby and wake-up keys may
  // come before the requested one.
  EXPECT_EQ(KeyBodies(sim).back(), Press("POWER"));
}

TEST_F(MediaCommandTest, RefusedNextTrackStillReportsTheMetadata) {
  tools::SpeakerSim& sim = *sim_;
  sim.FailNext("/key", 500);
  std::string uid = Send("cmd.playback.set", "string", "\"next_track\"");
  auto report = published_.WaitForReply(uid, "evt.metadata.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Str("val_t"), "str_map");
  EXPECT_EQ(report->Val()["track"], sim.TrackName());
  EXPECT_TRUE(report->Val().contains("album"));
  EXPECT_TRUE(report->Val().contains("artist"));
  // The metadata report has arrived, but a playback report could still follow it. Settling first
  // gives the check for its absence a meaning.
  Settle();
  EXPECT_TRUE(published_
                  .Matching([&](const testsupport::Received& r) {
                    return r.Corid() == uid && r.Type() == "evt.playback.report";
                  })
                  .empty());
  EXPECT_TRUE(
      log_.Has(spdlog::level::info, "You just skipped a track and metadata should be sent now"));
}

// A read that fails (an error status, no answer, a body that does not decode) reports nothing:
// the hub keeps the last real value instead of an invented empty one.
TEST_F(MediaCommandTest, ReportsComeOnlyFromReadsThatSucceeded) {
  struct Case {
    int line;
    std::string type;
    std::string valT;
    std::string val;
    std::string path;  // the read that fails
  };
  const Case cases[] = {
      {__LINE__, "cmd.playback.get_report", "null", "", "/now_playing"},
      {__LINE__, "cmd.metadata.get_report", "null", "", "/now_playing"},
      {__LINE__, "cmd.playbackmode.get_report", "null", "", "/now_playing"},
      {__LINE__, "cmd.volume.get_report", "null", "", "/volume"},
      {__LINE__, "cmd.mute.get_report", "null", "", "/volume"},
      // The set commands' closing reads.
      {__LINE__, "cmd.volume.set", "int", "20", "/volume"},
      {__LINE__, "cmd.mute.set", "null", "", "/volume"},
  };
  tools::SpeakerSim& sim = *sim_;
  for (const Case& c : cases) {
    // Each row runs twice, once with an error status and once with a body that cannot be decoded,
    // since both kinds of failed read must stay silent.
    for (bool malformed : {false, true}) {
      SCOPED_TRACE(c.line);
      SCOPED_TRACE(malformed ? "malformed body" : "status 500");
      if (malformed) {
        sim.SetMalformed(c.path, true);
      } else if (c.type == "cmd.volume.set") {
        // The post itself must go through; the read after it answers 500.
        sim.SetRawAnswer("/volume", 200, "");
        sim.FailNext(c.path, 500, 1);
      } else {
        sim.FailNext(c.path, 500);
      }
      std::string uid = Send(c.type, c.valT, c.val);
      // The settling command reads /volume too, so Settle is told when that is the path being
      // broken.
      Settle(nullptr, c.path == "/volume");
      // Malformed answers stay on until switched off, and would otherwise spoil the following
      // rows.
      sim.SetMalformed(c.path, false);
      EXPECT_TRUE(published_.WithCorid(uid).empty()) << c.type;
    }
  }
  EXPECT_GE(log_.CountStartingWith(spdlog::level::err, "Bad HTTP return code 500"), 5);
}

TEST_F(MediaCommandTest, GetReportsReadTheSpeaker) {
  tools::SpeakerSim& sim = *sim_;
  sim.SetVolume(42);
  sim.SetMuted(true);
  sim.SetRepeat("REPEAT_ONE");
  sim.SetPlayStatus("PLAY_STATE");
  // Three commands are sent before any reply is awaited. Replies are matched by the id Send
  // returned, so each report is tied to its own command.
  std::string vol = Send("cmd.volume.get_report", "null", "");
  std::string mute = Send("cmd.mute.get_report", "null", "");
  std::string modes = Send("cmd.playbackmode.get_report", "null", "");
  auto volReport = published_.WaitForReply(vol, "evt.volume.report");
  ASSERT_TRUE(volReport);
  EXPECT_EQ(volReport->topic, DeviceEvtTopic(kId));
  EXPECT_EQ(volReport->Val(), 42);
  EXPECT_EQ(published_.WaitForReply(mute, "evt.mute.report")->Val(), true);
  auto modeReport = published_.WaitForReply(modes, "evt.playbackmode.report");
  ASSERT_TRUE(modeReport);
  EXPECT_EQ(modeReport->Val()["repeat_one"], true);
  // The two repeat flags exclude each other: REPEAT_ONE sets repeat_one alone, while repeat stands
  // for REPEAT_ALL.
  EXPECT_EQ(modeReport->Val()["repeat"], false);
  // A speaker in standby plays nothing, whatever its status says.
  sim.SetStandby(true);
  std::string play = Send("cmd.playback.get_report", "null", "");
  EXPECT_EQ(published_.WaitForReply(play, "evt.playback.report")->Val(), "pause");
  // The last reads are kept in the shared state record.
  EXPECT_EQ(keptVolume_.Snapshot().Targetvolume, "42");
  // The play status is still PLAY_STATE at this point; the source STANDBY is what turned the
  // report into pause. The kept records hold the speaker's text, hence "42" above where the report
  // has a number.
  EXPECT_EQ(keptNowPlaying_.Snapshot().Source, "STANDBY");
}

// Unlike a failed read, this document decodes, and only the number inside it is unusable. So a
// report does go out, with 0 as its value, and the log names the offending text.
TEST_F(MediaCommandTest, VolumeThatIsNoNumberIsReportedAsZero) {
  tools::SpeakerSim& sim = *sim_;
  sim.SetRawAnswer("/volume", 200,
                   "<volume deviceID=\"A81B6A536A98\"><targetvolume>abc</targetvolume>"
                   "<actualvolume>abc</actualvolume><muteenabled>false</muteenabled></volume>");
  std::string uid = Send("cmd.volume.get_report", "null", "");
  auto report = published_.WaitForReply(uid, "evt.volume.report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Val(), 0);
  EXPECT_TRUE(log_.Has(spdlog::level::err, "volume \"abc\" is not a decimal integer"));
}

TEST_F(MediaCommandTest, UnknownMediaPlayerCommandIsDropped) {
  tools::SpeakerSim& sim = *sim_;
  std::string uid = Send("cmd.playback.stop", "null", "");
  Settle();
  EXPECT_TRUE(published_.WithCorid(uid).empty());
  // The settling command's read is the one request allowed, so an unknown command must neither
  // press a key nor read the playing state.
  for (const tools::SimRequest& r : sim.Requests()) {
    EXPECT_EQ(r.method + " " + r.path, "GET /volume");
  }
}

}  // namespace
}  // namespace vexo::speaker::testing
