// App and thing commands (service "vexo") through the real broker.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/router/router_fixture.h"

namespace vexo::router::testing {
namespace {

using RouterAppTest = RouterTest;

// Compared whole with the manifest's default value, so a changed word or space fails the case
// without speakers.
constexpr char kNoPlayers[] =
    "Found no players on your network. Make sure that the velmora and the player is on the same "
    "network and scan again.";

TEST_F(RouterAppTest, ManifestOffersTheKnownSpeakersOrTheNoPlayersText) {
  struct Case {
    // Holds __LINE__ of the table row, which SCOPED_TRACE prints, so a failure names the case that
    // caused it.
    int line;
    int speakers;
    std::string mode;
  };
  const Case cases[] = {
      {__LINE__, 0, "manifest"},
      {__LINE__, 2, "manifest"},
      {__LINE__, 2, "manifest_state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The list is rebuilt for each case because the states outlive one pass of the loop; without
    // the clear, the third case would see four speakers.
    states_.With([&](model::States& s) {
      s.Player.clear();
      if (c.speakers == 2) {
        s.Player.push_back(PlayerRecord("ID1", "Kitchen", "127.0.0.1"));
        s.Player.push_back(PlayerRecord("ID2", "Living room", "127.0.0.1"));
      }
    });
    // dump() turns the mode into a JSON string with its quotes, the form "val" needs for type
    // "string".
    std::string uid = hub_->Send(kAdapterCmd, "cmd.app.get_manifest", "vexo", "string",
                                 json(c.mode).dump(), "test/manifest");
    auto reply = hub_->WaitForReply(uid, "evt.app.manifest_report");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->topic, "test/manifest");
    EXPECT_EQ(reply->Str("serv"), "vexo");
    EXPECT_EQ(reply->Str("val_t"), "object");
    const json& manifest = reply->Val();
    // The first configuration entry is the speaker picker, which the router rewrites for the
    // current list. The entry after it serves as the control that must stay unchanged.
    const json& pick = manifest["configs"][0];
    if (c.speakers == 0) {
      // With nobody to pick, the checkbox list gives way to a read-only text field, so the type of
      // the value changes from str_map to string as well.
      EXPECT_EQ(pick["val_t"], "string");
      EXPECT_EQ(pick["ui"]["type"], "input_readonly");
      EXPECT_EQ(pick["ui"]["select"], json::array());
      EXPECT_EQ(pick["val"]["default"], kNoPlayers);
    } else {
      EXPECT_EQ(pick["val_t"], "str_map");
      EXPECT_EQ(pick["ui"]["type"], "list_checkbox");
      // Each option stores the device id and shows the speaker's name, in the order of the list.
      EXPECT_EQ(pick["ui"]["select"],
                json::parse(R"([{"val":"ID1","label":{"en":"Kitchen"}},)"
                            R"({"val":"ID2","label":{"en":"Living room"}}])"));
    }
    // Other entries go out as loaded.
    EXPECT_EQ(manifest["configs"][1]["val"]["default"], "10");
    // "manifest_state" replaces both state blocks with live values, the password blanked. Plain
    // "manifest" leaves them as the file has them, which the FROM_FILE markers prove.
    if (c.mode == "manifest_state") {
      EXPECT_EQ(manifest["app_state"]["app"], "STARTING");
      EXPECT_EQ(manifest["app_state"]["config"], "NOT_CONFIGURED");
      EXPECT_EQ(manifest["config_state"]["mqtt_server_password"], "");
      EXPECT_EQ(manifest["config_state"]["mqtt_server_uri"], "tcp://127.0.0.1:1883");
    } else {
      EXPECT_EQ(manifest["app_state"]["app"], "FROM_FILE");
      EXPECT_EQ(manifest["config_state"], json::parse(R"({"from":"file"})"));
    }
  }
}

TEST_F(RouterAppTest, ManifestWithoutConfigurationEntriesIsRefusedWithoutSave) {
  WriteText(workDir_ / "defaults" / "app-manifest.json", R"({"configs":[]})");
  // Marker text that a save of the real configuration would overwrite, so finding it unchanged at
  // the end shows that nothing was written.
  WriteText(workDir_ / "data" / "config.json", "{\"scan_sec\":\"untouched\"}");
  std::string uid = hub_->Send(kAdapterCmd, "cmd.app.get_manifest", "vexo", "string",
                               "\"manifest\"", "test/manifest");
  SettleWithoutSaving();
  // Checked only after settling: looking sooner would pass even if a reply were still on its way.
  EXPECT_TRUE(hub_->WithCorid(uid).empty());
  EXPECT_TRUE(log_.Has(spdlog::level::err, "Manifest file has no configuration entry"));
  EXPECT_EQ(ReadText(workDir_ / "data" / "config.json"), "{\"scan_sec\":\"untouched\"}");
}

TEST_F(RouterAppTest, ExtendedReportNeverShowsThePassword) {
  std::string uid =
      hub_->Send(kAdapterCmd, "cmd.config.get_extended_report", "vexo", "null", "", "test/ext");
  auto reply = hub_->WaitForReply(uid, "evt.config.extended_report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Val()["mqtt_server_password"], "");
  EXPECT_EQ(reply->Val()["scan_sec"], "7");
  // An unset player list is reported as JSON null, not as an empty array.
  EXPECT_EQ(reply->Val()["players"], nullptr);
  // The password stays in the file.
  EXPECT_EQ(ConfigFile()["mqtt_server_password"], "secret-pw");
}

// A bad scan time does not sink the whole request. The error is logged and the old value 7 stays,
// while the players from the same object are stored and the answer is still "ok".
TEST_F(RouterAppTest, ExtendedSetKeepsTheScanTimeWhenItIsNoNumber) {
  std::string uid = hub_->Send(kAdapterCmd, "cmd.config.extended_set", "vexo", "object",
                               R"({"scan_sec":"abc","players":["X"]})", "test/cfg");
  auto reply = hub_->WaitForReply(uid, "evt.app.config_report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Val()["op_status"], "ok");
  // "X" is no known speaker, so the state stays NOT_CONFIGURED;
  // ExtendedSetIncludesTheKnownPickedSpeakers covers the picked id that leads to CONFIGURED.
  EXPECT_EQ(reply->Val()["app_state"]["config"], "NOT_CONFIGURED");
  EXPECT_TRUE(log_.Has(spdlog::level::err, "\"abc\" is not a number or contains illegal symbols."));
  Settle();
  json file = ConfigFile();
  EXPECT_EQ(file["scan_sec"], "7");
  EXPECT_EQ(file["players"], json::parse(R"(["X"])"));
  EXPECT_EQ(file["configured_by"], "auto");
}

// Unlike a scan time of "abc", which has the right type, a member of the wrong type rejects the
// whole object. The first row shows it: its players are well formed, yet they must not be stored
// beside the numeric scan_sec.
TEST_F(RouterAppTest, ExtendedSetWithWronglyTypedMembersIsRefusedWhole) {
  struct Case {
    int line;
    std::string valT;
    std::string val;
  };
  const Case cases[] = {
      {__LINE__, "object", R"({"scan_sec":30,"players":["X"]})"},
      {__LINE__, "object", R"({"players":"X"})"},
      {__LINE__, "object", "[1,2]"},
      {__LINE__, "str_map", R"({"scan_sec":"30"})"},
  };
  std::string before = ReadText(workDir_ / "data" / "config.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string uid =
        hub_->Send(kAdapterCmd, "cmd.config.extended_set", "vexo", c.valT, c.val, "test/cfg");
    SettleWithoutSaving();
    EXPECT_TRUE(hub_->WithCorid(uid).empty());
  }
  // Counted after the loop, so the total must match the table: one error for each row, none
  // missing and none doubled.
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err, "Can't parse configuration object"),
            static_cast<int>(std::size(cases)));
  EXPECT_EQ(ReadText(workDir_ / "data" / "config.json"), before);
}

// A configuration object whose "players" holds one element of `depth` arrays inside each
// other: the object nests depth + 2 levels.
std::string PlayersNested(int depth) {
  // A depth of 2 gives {"scan_sec":"5","players":[[[]]]}: the object, the players array and two
  // arrays inside it, four levels in all.
  return R"({"scan_sec":"5","players":[)" + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "]}";
}

// Depth 63 makes 65 levels, the first count past the limit; 100000 makes 200 KB of brackets. Both
// must be refused in the same way, with no reply and the configuration file unchanged.
TEST_F(RouterAppTest, ExtendedSetRefusesAConfigurationNestedDeeperThan64Levels) {
  std::string before = ReadText(workDir_ / "data" / "config.json");
  // 200 KB of brackets once ended the process with a stack overflow.
  for (int depth : {63, 100000}) {
    SCOPED_TRACE(depth);
    std::string uid = hub_->Send(kAdapterCmd, "cmd.config.extended_set", "vexo", "object",
                                 PlayersNested(depth), "test/cfg");
    SettleWithoutSaving();
    EXPECT_TRUE(hub_->WithCorid(uid).empty());
  }
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err, "Can't parse configuration object"), 2);
  // Each message logs two errors, one for the unreadable value and one for the configuration
  // object, so two messages give two of each.
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::err,
                                   "<MqttAd> Unreadable message: value of \"val\" nested deeper "
                                   "than 64 levels"),
            2);
  EXPECT_EQ(ReadText(workDir_ / "data" / "config.json"), before);
}

// Depth 62 makes exactly 64 levels, the largest count accepted. Together with the refusal at 65 it
// pins both sides of the limit.
TEST_F(RouterAppTest, ExtendedSetKeepsAConfigurationNestedExactly64Levels) {
  std::string uid = hub_->Send(kAdapterCmd, "cmd.config.extended_set", "vexo", "object",
                               PlayersNested(62), "test/cfg");
  ASSERT_TRUE(hub_->WaitForReply(uid, "evt.app.config_report"));
  // Built from the same helper text as the request, so the comparison covers the whole nesting and
  // not just the presence of a value.
  json want = json::parse(PlayersNested(62))["players"];
  // Stored, written to the file, and shown on the bus as it came.
  uid = hub_->Send(kAdapterCmd, "cmd.config.get_extended_report", "vexo", "null", "", "test/r");
  auto report = hub_->WaitForReply(uid, "evt.config.extended_report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Val()["players"], want);
  uid = hub_->Send(kAdapterCmd, "cmd.app.get_manifest", "vexo", "string", R"("manifest_state")",
                   "test/m");
  auto manifest = hub_->WaitForReply(uid, "evt.app.manifest_report");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Val()["config_state"]["players"], want);
  EXPECT_EQ(ConfigFile()["players"], want);
}

// Follows one configuration through its effects: the report to the hub, an inclusion for the one
// picked id that is known, and a playback request that the router sends itself and then answers.
TEST_F(RouterAppTest, ExtendedSetIncludesTheKnownPickedSpeakers) {
  tools::SpeakerSim& sim = AddSpeaker("KNOWN1", "Kitchen");
  // Set before the command, because the router asks for the playback state as part of handling it;
  // PLAY_STATE must come out as "play" below.
  sim.SetPlayStatus("PLAY_STATE");
  std::string uid = hub_->Send(kAdapterCmd, "cmd.config.extended_set", "vexo", "object",
                               R"({"scan_sec":"15","players":["KNOWN1","UNKNOWN2"]})");
  // Without "resp_to" the report goes to the adapter's event topic.
  auto reply = hub_->WaitForReply(uid, "evt.app.config_report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, kAdapterEvt);
  // Found by type, not with WaitForReply: the inclusion report carries no correlation id, as the
  // check below confirms.
  auto inclusion =
      hub_->WaitFor([](const Received& r) { return r.Type() == "evt.thing.inclusion_report"; });
  ASSERT_TRUE(inclusion);
  EXPECT_EQ(inclusion->topic, kAdapterEvt);
  EXPECT_EQ(inclusion->Corid(), "");
  EXPECT_EQ(inclusion->Val()["address"], "KNOWN1");
  EXPECT_EQ(inclusion->Val()["product_name"], "Kitchen");
  auto ask = hub_->WaitFor([](const Received& r) { return r.Type() == "cmd.playback.get_report"; });
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->topic, DeviceCmdTopic("KNOWN1"));
  EXPECT_EQ(ask->Str("serv"), "media_player");
  EXPECT_EQ(ask->Str("val_t"), "null");
  // The router answers its own request like the hub's.
  std::string askUid = ask->Str("uid");
  auto play = hub_->WaitForReply(askUid, "evt.playback.report");
  ASSERT_TRUE(play);
  EXPECT_EQ(play->topic, DeviceEvtTopic("KNOWN1"));
  EXPECT_EQ(play->Val(), "play");
  Settle();
  // Counted after settling, so a late duplicate or a report for UNKNOWN2 would show up here.
  EXPECT_EQ(
      hub_->Matching([](const Received& r) { return r.Type() == "evt.thing.inclusion_report"; })
          .size(),
      1u);
  EXPECT_EQ(lifecycle_.GetAllStates().Config, "CONFIGURED");
  // Pins two announcements of the CONFIGURED state for this one command; a change in how often the
  // state is set fails here.
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::debug, "<sysEvt> New CONFIG state = CONFIGURED"),
            2);
  EXPECT_EQ(ConfigFile()["scan_sec"], "15");
}

// The level is matched without regard to case and logged in lower case, but the file keeps the
// sender's spelling: "Trace" is logged as "trace" and stored as "Trace".
TEST_F(RouterAppTest, LogLevelIsStoredAsReceived) {
  struct Case {
    int line;
    std::string level;
    std::string logged;
  };
  const Case cases[] = {
      {__LINE__, "DEBUG", "debug"},
      {__LINE__, "Trace", "trace"},
      {__LINE__, "info", "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    hub_->Send(kAdapterCmd, "cmd.log.set_level", "vexo", "string", json(c.level).dump());
    Settle();
    EXPECT_TRUE(log_.Has(spdlog::level::info, "Log level updated to = " + c.logged));
    EXPECT_EQ(ConfigFile()["log_level"], c.level);
  }
  // No level name: nothing changes, but both files are still saved.
  hub_->Send(kAdapterCmd, "cmd.log.set_level", "vexo", "string", "\"loud\"");
  Settle();
  // "info" is left over from the last row of the table, so reordering the rows changes what is
  // expected here.
  EXPECT_EQ(ConfigFile()["log_level"], "info");
}

TEST_F(RouterAppTest, FactoryResetResetsTheStatesButNotTheFiles) {
  AddSpeaker("KEPT1");
  // Both states are moved off their starting values first, so that the reset has something visible
  // to undo.
  lifecycle_.SetAppState("RUNNING", std::nullopt);
  lifecycle_.SetConfigState("CONFIGURED");
  std::string uid = hub_->Send(kAdapterCmd, "cmd.app.factory_reset", "vexo", "null", "", "test/fr");
  auto reply = hub_->WaitForReply(uid, "evt.app.config_action_report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, "test/fr");
  EXPECT_EQ(reply->Val(), json::parse(R"({"op":"cmd.app.factory_reset","op_status":"ok",)"
                                      R"("next":"config","error_code":"","error_text":""})"));
  // Asked over the bus after the reset was answered, so this shows the states as the hub would see
  // them. App becomes NOT_CONFIGURED, not the STARTING of a fresh start.
  std::string state = hub_->Send(kAdapterCmd, "cmd.app.get_state", "vexo", "null", "", "test/st");
  auto states = hub_->WaitForReply(state, "evt.app.manifest_report");
  ASSERT_TRUE(states);
  EXPECT_EQ(states->Val(), json::parse(R"({"app":"NOT_CONFIGURED","connection":"NA",)"
                                       R"("config":"NOT_CONFIGURED","auth":"NOT_AUTHENTICATED",)"
                                       R"("last_error_text":"","last_error_code":""})"));
  Settle();
  // Password and speaker list survive on disk: the reset touches the states in memory that
  // describe the app, not the saved data.
  EXPECT_EQ(ConfigFile()["mqtt_server_password"], "secret-pw");
  EXPECT_THAT(StateFile(), ::testing::HasSubstr("deviceID=\"KEPT1\""));
}

// The command is acknowledged and nothing more: App still has its starting value afterwards. With
// no response topic given, the answer goes to the adapter's event topic.
TEST_F(RouterAppTest, ReconnectOnlyAnswers) {
  std::string uid = hub_->Send(kAdapterCmd, "cmd.system.reconnect", "vexo", "null", "");
  auto reply = hub_->WaitForReply(uid, "evt.app.config_action_report");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, kAdapterEvt);
  EXPECT_EQ(reply->Val()["op"], "cmd.system.reconnect");
  EXPECT_EQ(lifecycle_.GetAllStates().App, "STARTING");
}

// One command gives several reports with the same correlation id, so they are collected with
// WithCorid after settling. The response topic is ignored, and every report goes to the adapter's
// event topic.
TEST_F(RouterAppTest, UninstallAnnouncesOneExclusionPerSpeaker) {
  states_.With([](model::States& s) {
    for (const char* id : {"U1", "U2", "U3"}) {
      s.Player.push_back(PlayerRecord(id, id, "127.0.0.1"));
    }
  });
  std::string uid =
      hub_->Send(kAdapterCmd, "cmd.app.uninstall", "vexo", "null", "", "test/ignored");
  Settle();
  auto reports = hub_->WithCorid(uid);
  ASSERT_EQ(reports.size(), 3u);
  std::vector<std::string> ids;
  for (const Received& r : reports) {
    EXPECT_EQ(r.topic, kAdapterEvt);
    EXPECT_EQ(r.Type(), "evt.thing.exclusion_report");
    ids.push_back(r.Val()["address"].get<std::string>());
  }
  // ElementsAre also checks the order, which has to follow the speaker list.
  EXPECT_THAT(ids, ::testing::ElementsAre("U1", "U2", "U3"));
  EXPECT_TRUE(
      log_.Has(spdlog::level::info, "Device with deviceID: U2 has been removed from network."));
  // Despite the log text, uninstalling only announces the exclusions; all three speakers stay in
  // the states.
  EXPECT_EQ(states_.Snapshot().Player.size(), 3u);
}

// The address is echoed without a matching speaker: this test adds none called X1, and the report
// is still sent.
TEST_F(RouterAppTest, ThingDeleteAnnouncesTheGivenAddress) {
  std::string uid = hub_->Send(kAdapterCmd, "cmd.thing.delete", "vexo", "str_map",
                               R"({"address":"X1"})", "test/ignored");
  auto report = hub_->WaitForReply(uid, "evt.thing.exclusion_report");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->topic, kAdapterEvt);
  EXPECT_EQ(report->Val(), json::parse(R"({"address":"X1"})"));
  // Logged after the report is published, so the report can arrive first.
  EXPECT_TRUE(
      log_.WaitFor(spdlog::level::info, "Device with deviceID: X1 has been removed from network."));
  EXPECT_TRUE(log_.WaitFor(spdlog::level::info, "X1"));

  // Two malformed requests, a map without an address and a plain string. Neither gets a report,
  // and the log must hold both kinds of error.
  std::string noAddress =
      hub_->Send(kAdapterCmd, "cmd.thing.delete", "vexo", "str_map", R"({"id":"X1"})");
  std::string wrong = hub_->Send(kAdapterCmd, "cmd.thing.delete", "vexo", "string", "\"X1\"");
  Settle();
  EXPECT_TRUE(hub_->WithCorid(noAddress).empty());
  EXPECT_TRUE(hub_->WithCorid(wrong).empty());
  EXPECT_TRUE(log_.Has(spdlog::level::err, "Incorrect address"));
  EXPECT_TRUE(log_.Has(spdlog::level::err, "Wrong msg format"));
}

TEST_F(RouterAppTest, SyncScansForTheConfiguredTimeAndAnswersOnlyTheAskingTopic) {
  AddSpeaker("OLD1");
  // Sets what the next scan returns, so the test does not depend on a real network.
  scanner_.WillFind({PlayerRecord("NEW1", "Bedroom", "127.0.0.1")});
  std::string uid = hub_->Send(kAdapterCmd, "cmd.system.sync", "vexo", "null", "", "test/sync");
  auto reply = hub_->WaitForReply(uid, "evt.pd7.response");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, "test/sync");
  // This answer names a different service from the "vexo" the command was sent to.
  EXPECT_EQ(reply->Str("serv"), "kandrel");
  EXPECT_EQ(reply->Val(), json::parse(R"({"errors":null,"success":true})"));
  // The stored scan time "7" reaches the scanner as seven seconds.
  EXPECT_THAT(scanner_.Times(), ::testing::ElementsAre(std::chrono::seconds(7)));
  EXPECT_EQ(lifecycle_.GetAllStates().Connection, "CONNECTED");
  Settle();
  auto players = states_.Snapshot().Player;
  // The scan result replaces the list instead of adding to it, so OLD1 must vanish from both
  // memory and the state file.
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].DeviceID, "NEW1");
  EXPECT_THAT(StateFile(), ::testing::HasSubstr("deviceID=\"NEW1\""));
  EXPECT_THAT(StateFile(), ::testing::Not(::testing::HasSubstr("OLD1")));

  // Without "resp_to" nobody is told, and a scan that finds nothing disconnects.
  scanner_.WillFind({});
  // A scan time that is no number does not stop the sync; the scan runs with zero seconds. Times()
  // keeps earlier calls, hence 7 and then 0.
  configs_.With([](model::Configs& c) { c.ScanSec = "abc"; });
  std::string silent = hub_->Send(kAdapterCmd, "cmd.system.sync", "vexo", "null", "");
  Settle();
  EXPECT_TRUE(hub_->WithCorid(silent).empty());
  EXPECT_TRUE(log_.Has(spdlog::level::err, "Could not respond to wanted request"));
  EXPECT_THAT(scanner_.Times(),
              ::testing::ElementsAre(std::chrono::seconds(7), std::chrono::seconds(0)));
  EXPECT_EQ(lifecycle_.GetAllStates().Connection, "DISCONNECTED");
}

TEST_F(RouterAppTest, ReadsAreAnsweredDuringAScanAndOtherCommandsAfterItInOrder) {
  scanner_.WillFind({PlayerRecord("NEW1", "Bedroom", "127.0.0.1")});
  scanner_.Hold();
  std::string sync = hub_->Send(kAdapterCmd, "cmd.system.sync", "vexo", "null", "", "test/sync");
  ASSERT_TRUE(scanner_.WaitUntilScanning());
  // Answered while the scan still runs.
  struct Read {
    int line;
    std::string type;
    std::string valT;
    std::string val;
    std::string reply;
  };
  const Read reads[] = {
      {__LINE__, "cmd.app.get_state", "null", "", "evt.app.manifest_report"},
      {__LINE__, "cmd.app.get_manifest", "string", R"("manifest_state")",
       "evt.app.manifest_report"},
      {__LINE__, "cmd.config.get_extended_report", "null", "", "evt.config.extended_report"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.line);
    std::string uid = hub_->Send(kAdapterCmd, r.type, "vexo", r.valT, r.val, "test/read");
    EXPECT_TRUE(hub_->WaitForReply(uid, r.reply));
  }
  // Anything else waits for the scan's answer, and a read behind it waits too.
  std::string reconnect =
      hub_->Send(kAdapterCmd, "cmd.system.reconnect", "vexo", "null", "", "test/after");
  std::string lateRead =
      hub_->Send(kAdapterCmd, "cmd.app.get_state", "vexo", "null", "", "test/after");
  EXPECT_TRUE(hub_->WithCorid(sync).empty());
  scanner_.Release();
  ASSERT_TRUE(hub_->WaitForReply(lateRead, "evt.app.manifest_report"));
  std::vector<std::string> order;
  for (const Received& r : hub_->All()) {
    if (r.Corid() == sync || r.Corid() == reconnect || r.Corid() == lateRead) {
      order.push_back(r.Corid());
    }
  }
  EXPECT_THAT(order, ::testing::ElementsAre(sync, reconnect, lateRead));
  EXPECT_EQ(states_.Snapshot().Player.size(), 1u);
}

TEST_F(RouterAppTest, SyncScansForAtMostFiveMinutes) {
  configs_.With([](model::Configs& c) { c.ScanSec = "3000"; });
  std::string uid = hub_->Send(kAdapterCmd, "cmd.system.sync", "vexo", "null", "", "test/sync");
  ASSERT_TRUE(hub_->WaitForReply(uid, "evt.pd7.response"));
  EXPECT_THAT(scanner_.Times(), ::testing::ElementsAre(std::chrono::seconds(300)));
  EXPECT_TRUE(log_.Has(spdlog::level::warn,
                       "scan_sec \"3000\" is more than 300 seconds; scanning for 300 seconds"));
  // The configured text stays as it is.
  EXPECT_EQ(configs_.Snapshot().ScanSec, "3000");
}

TEST_F(RouterAppTest, SyncWithoutAWayToBrowseKeepsTheListAndAnswersAsAnEmptyScan) {
  AddSpeaker("KEPT1");
  scanner_.CannotBrowse();
  std::string uid = hub_->Send(kAdapterCmd, "cmd.system.sync", "vexo", "null", "", "test/sync");
  auto reply = hub_->WaitForReply(uid, "evt.pd7.response");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Val(), json::parse(R"({"errors":null,"success":true})"));
  auto players = states_.Snapshot().Player;
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].DeviceID, "KEPT1");
  EXPECT_EQ(lifecycle_.GetAllStates().Connection, "CONNECTED");
  Settle();
  EXPECT_THAT(StateFile(), ::testing::HasSubstr("deviceID=\"KEPT1\""));
}

TEST_F(RouterAppTest, SyncCutShortByTheStopIsNeitherAnsweredNorSaved) {
  AddSpeaker("KEPT1");
  const std::string stateBefore = StateFile();
  const std::string configBefore = ReadText(workDir_ / "data" / "config.json");
  const std::string connectionBefore = lifecycle_.GetAllStates().Connection;
  scanner_.CutShort();
  std::string uid = hub_->Send(kAdapterCmd, "cmd.system.sync", "vexo", "null", "", "test/sync");
  // Waits for the scan's end, as every command that is not a read does.
  SettleWithoutSaving();
  EXPECT_THAT(scanner_.Times(), ::testing::ElementsAre(std::chrono::seconds(7)));
  EXPECT_TRUE(hub_->WithCorid(uid).empty());
  EXPECT_TRUE(
      log_.Has(spdlog::level::info, "Scan stopped before its end: not answered, nothing saved"));
  EXPECT_EQ(StateFile(), stateBefore);
  EXPECT_EQ(ReadText(workDir_ / "data" / "config.json"), configBefore);
  EXPECT_EQ(lifecycle_.GetAllStates().Connection, connectionBefore);
}

}  // namespace
}  // namespace vexo::router::testing
