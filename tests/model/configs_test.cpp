/*
 * Checks how a settings record gets its path, is read from JSON and is written back. NewConfigs
 * fixes the path and, when the file is missing, copies it from the defaults without parsing it;
 * LoadFromFile and DecodeJson then fill the record, and SaveToFile stamps it and writes what
 * EncodeJson gives. File tests build a fresh WorkDir and prepare its data and defaults folders
 * before calling NewConfigs, because that call already acts on what it finds there. Failure tests
 * also compare the record afterwards, since a failed decode must change nothing while a failed
 * save keeps its new stamp.
 */
#include "model/configs.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/model/work_folder.h"
#include "tests/support/log_capture.h"
#include "tests/utils/temp_dir.h"

namespace vexo::model {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::LogCapture;
using vexo::testing::kStampPattern;
using vexo::testing::ModeOf;
using vexo::testing::ReadText;
using vexo::testing::ScopedUmask;
using vexo::testing::TempDir;
using vexo::testing::WorkDir;
using vexo::testing::WriteText;

// Compared with the whole captured log, so an extra line fails a test just as a missing one does.
constexpr char kCopyLine[] = "info: Config file doesn't exist.Loading default config\n";
// Gives each of the twelve JSON fields a non-empty value, so a decode that wipes or skips a field
// shows up in a comparison. The password holds a quote and <&> to exercise escaping.
Configs Filled() {
  Configs c;
  c.InstanceAddress = "1";
  c.MqttServerURI = "tcp://broker:1883";
  c.MqttUsername = "user";
  c.MqttPassword = "p\"w<&>";
  c.MqttClientIdPrefix = "vexo_adapter";
  c.LogFile = "/var/log/vexo.log";
  c.LogLevel = "debug";
  c.LogFormat = "json";
  c.ConfiguredAt = "2024-05-01T10:00:00+02:00";
  c.ConfiguredBy = "user";
  // The object is given as b, a but is encoded as a, b, because nlohmann::json keeps object keys
  // sorted. The mixed element types show that players are kept as raw JSON values.
  c.WantedPlayers = std::vector<json>{"A1", 7, json::object({{"b", true}, {"a", nullptr}})};
  c.ScanSec = "30";
  return c;
}

TEST(NewConfigs, FixesThePathUnderTheWorkFolderWithoutCopyingAnExistingFile) {
  WorkDir w;
  WriteText(w.dir / "data/config.json", "{}");
  // Differs from the file in data, so an unwanted copy would show in the content check at the end.
  WriteText(w.dir / "defaults/config.json", R"({"scan_sec":"99"})");
  ::chmod((w.dir / "data/config.json").c_str(), 0644);
  // The cases "./" and "." resolve against the process's current folder, which all tests in this
  // binary share. The loop uses only EXPECT checks, so a failed one still reaches the line that
  // restores the folder.
  const fs::path old = fs::current_path();
  fs::current_path(w.dir.Path());
  struct Case {
    int line;
    std::string workDir;
    std::string path;
    std::string defaults;
  };
  // The path comes out normalised, while WorkDir keeps the text it was given. For example, the
  // folder followed by "/./x/.." still gives its data/config.json, and "./" gives
  // "data/config.json" with no leading "./".
  const Case cases[] = {
      {__LINE__, "./", "data/config.json", "defaults"},
      {__LINE__, ".", "data/config.json", "defaults"},
      {__LINE__, w.dir.Path() + "/", w.dir / "data/config.json", w.dir / "defaults"},
      {__LINE__, w.dir.Path() + "/./x/..", w.dir / "data/config.json", w.dir / "defaults"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    auto [configs, err] = NewConfigs(c.workDir);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(configs.Path(), c.path);
    EXPECT_EQ(configs.WorkDir, c.workDir);
    EXPECT_EQ(configs.GetDefaultDir(), c.defaults);
    EXPECT_EQ(configs.ScanSec, "") << "not loaded yet";
    EXPECT_EQ(log.Dump(), "");
  }
  fs::current_path(old);
  EXPECT_EQ(ReadText(w.dir / "data/config.json"), "{}");
  // The mode stays 0644: an existing file is not tightened here, only when it is copied or saved.
  EXPECT_EQ(ModeOf(w.dir / "data/config.json"), 0644);
}

TEST(NewConfigs, CopiesAMissingFileFromTheDefaultsAndHidesItFromOthers) {
  WorkDir w;
  // With no mask bits set, the 0600 expected below has to come from the code and not from the
  // umask of whoever runs the test.
  ScopedUmask mask(0);
  const std::string content = R"({"mqtt_server_password":"secret"})";
  WriteText(w.dir / "defaults/config.json", content);
  LogCapture log;
  auto [configs, err] = NewConfigs(w.dir.Path());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(log.Dump(), kCopyLine);
  EXPECT_EQ(ReadText(w.dir / "data/config.json"), content);
  EXPECT_EQ(ModeOf(w.dir / "data/config.json"), 0600);
  EXPECT_EQ(ReadText(w.dir / "defaults/config.json"), content);
}

TEST(NewConfigs, ReturnsTheCopyErrorWhenTheCopyCannotBeMade) {
  struct Case {
    int line;
    const char* setup;  // what is wrong in the work folder
    // A function and not a string, because each case gets its own folder, whose path is known only
    // once the loop has made it.
    std::string (*want)(const std::string& dir);
  };
  const Case cases[] = {
      {__LINE__, "no data folder",
       [](const std::string& d) {
         return "open " + d + "/data/config.json: no such file or directory";
       }},
      {__LINE__, "no default",
       [](const std::string& d) {
         return "stat " + d + "/defaults/config.json: no such file or directory";
       }},
      {__LINE__, "default is a folder",
       [](const std::string& d) { return d + "/defaults/config.json is not a regular file"; }},
      {__LINE__, "file is a folder",
       [](const std::string& d) { return "open " + d + "/data/config.json: is a directory"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WorkDir w;
    WriteText(w.dir / "defaults/config.json", "{}");
    const std::string setup = c.setup;
    if (setup == "no data folder") {
      // fs::remove deletes a folder only when it is empty, which holds because this test writes
      // nothing into data.
      fs::remove(w.dir / "data");
    } else if (setup == "no default") {
      fs::remove(w.dir / "defaults/config.json");
    } else if (setup == "default is a folder") {
      fs::remove(w.dir / "defaults/config.json");
      fs::create_directory(w.dir / "defaults/config.json");
    } else {
      // A folder at the file's path does not count as an existing config: the copy is still tried,
      // and fails on opening the target.
      fs::create_directory(w.dir / "data/config.json");
    }
    LogCapture log;
    auto [configs, err] = NewConfigs(w.dir.Path());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want(w.dir.Path()));
    // The line is expected even though no copy was made, so it must be logged before the attempt.
    EXPECT_EQ(log.Dump(), kCopyLine);
  }
}

TEST(ConfigsEncodeJson, WritesTheTwelveKeysInOrderInCompactForm) {
  // Only the quote in the password gets a backslash; <, & and > are written as they are. The
  // adjacent raw strings join into one line without spaces.
  EXPECT_EQ(
      Filled().EncodeJson(),
      R"({"instance_address":"1","mqtt_server_uri":"tcp://broker:1883",)"
      R"("mqtt_server_username":"user","mqtt_server_password":"p\"w<&>",)"
      R"("mqtt_client_id_prefix":"vexo_adapter","log_file":"/var/log/vexo.log",)"
      R"("log_level":"debug","log_format":"json","configured_at":"2024-05-01T10:00:00+02:00",)"
      R"("configured_by":"user","players":["A1",7,{"a":null,"b":true}],"scan_sec":"30"})");
}

TEST(ConfigsEncodeJson, WritesPlayersAsNullOnlyWhenTheListNeverHadAValue) {
  Configs c;
  EXPECT_EQ(
      c.EncodeJson(),
      R"({"instance_address":"","mqtt_server_uri":"","mqtt_server_username":"",)"
      R"("mqtt_server_password":"","mqtt_client_id_prefix":"","log_file":"","log_level":"",)"
      R"("log_format":"","configured_at":"","configured_by":"","players":null,"scan_sec":""})");
  // Now the list is present but empty, which is written as [] and not as null. The two states must
  // stay distinct for a saved record to read back equal.
  c.WantedPlayers.emplace();
  EXPECT_THAT(c.EncodeJson(), HasSubstr(R"("players":[],)"));
}

TEST(ConfigsEncodeJson, ReplacesBytesThatAreNotUtf8) {
  Configs c;
  // The byte 0xFF never occurs in valid UTF-8. It must come out as U+FFFD, the bytes EF BF BD;
  // nlohmann's default strict dump would throw instead.
  c.LogFile = "a\xff";
  EXPECT_THAT(c.EncodeJson(), HasSubstr("\"log_file\":\"a\xEF\xBF\xBD\""));
}

TEST(ConfigsDecodeJson, ReadsWhatEncodeJsonWrote) {
  const Configs want = Filled();
  Configs got;
  ASSERT_FALSE(got.DecodeJson(want.EncodeJson()));
  EXPECT_EQ(got, want);
}

TEST(ConfigsDecodeJson, KeepsFieldsWhoseKeysAreAbsentAndIgnoresUnknownKeys) {
  struct Case {
    int line;
    const char* text;
    // Edits a second Filled() record into the expected result, so each case names just the fields
    // its text should alter and the comparison covers the rest.
    void (*change)(Configs& want);
  };
  // Keys match by exact case, so "Scan_Sec" is ignored as unknown. A null leaves a string field as
  // it was but clears the players list, and when a key is repeated the last value wins: trace,
  // then warn, gives warn.
  const Case cases[] = {
      {__LINE__, R"({"scan_sec":"30"})", [](Configs& c) { c.ScanSec = "30"; }},
      {__LINE__, R"({})", [](Configs&) {}},
      {__LINE__, R"(null)", [](Configs&) {}},
      {__LINE__, R"({"Scan_Sec":"1","extra":{"x":[1,2]},"players2":5})", [](Configs&) {}},
      {__LINE__, R"({"log_level":null,"scan_sec":null})", [](Configs&) {}},
      {__LINE__, R"({"players":null})", [](Configs& c) { c.WantedPlayers.reset(); }},
      {__LINE__, R"({"players":[]})", [](Configs& c) { c.WantedPlayers.emplace(); }},
      {__LINE__, R"({"players":["B",null,1.5]})",
       [](Configs& c) {
         // A null inside the list is an element of its own and is kept, unlike a null in place of
         // the list.
         c.WantedPlayers = std::vector<json>{"B", nullptr, 1.5};
       }},
      {__LINE__, R"({"log_level":"trace","log_level":"warn"})",
       [](Configs& c) { c.LogLevel = "warn"; }},
      {__LINE__, " {\"mqtt_server_uri\" : \"tcp://h:1\",\n \"configured_by\":\"\"}\n",
       [](Configs& c) {
         c.MqttServerURI = "tcp://h:1";
         // An empty string is a value and replaces "user"; only null or an absent key keeps the
         // old text.
         c.ConfiguredBy = "";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Configs got = Filled();
    Configs want = Filled();
    c.change(want);
    quonkit::Error err = got.DecodeJson(c.text);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(got, want);
  }
}

TEST(ConfigsDecodeJson, OnlyScanSecLeavesEverythingElseEmpty) {
  Configs got;
  ASSERT_FALSE(got.DecodeJson(R"({"scan_sec":"30"})"));
  Configs want;
  want.ScanSec = "30";
  EXPECT_EQ(got, want);
  EXPECT_FALSE(got.WantedPlayers.has_value());
}

TEST(ConfigsDecodeJson, FailsOnAWrongTypeOrBadJsonAndLeavesTheRecordAlone) {
  struct Case {
    int line;
    const char* text;
    const char* want;
  };
  // The first case has a valid log_level ahead of the bad scan_sec, so it catches a decoder that
  // stores fields as it goes. The last four expect just "json: ", leaving the wording of syntax
  // errors open.
  const Case cases[] = {
      {__LINE__, R"({"log_level":"warn","scan_sec":30})",
       R"(json: cannot unmarshal number into Configs field "scan_sec" of type string)"},
      {__LINE__, R"({"players":"A1"})",
       R"(json: cannot unmarshal string into Configs field "players" of type array)"},
      {__LINE__, R"({"players":{}})",
       R"(json: cannot unmarshal object into Configs field "players" of type array)"},
      {__LINE__, R"({"mqtt_server_uri":true})",
       R"(json: cannot unmarshal boolean into Configs field "mqtt_server_uri" of type string)"},
      {__LINE__, R"(["scan_sec"])", "json: cannot unmarshal array into Configs"},
      {__LINE__, R"("text")", "json: cannot unmarshal string into Configs"},
      {__LINE__, "", "json: "},
      {__LINE__, R"({"scan_sec":"1")", "json: "},
      {__LINE__, R"({"scan_sec":"1"} x)", "json: "},
      {__LINE__, "{'scan_sec':'1'}", "json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Configs got = Filled();
    quonkit::Error err = got.DecodeJson(c.text);
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    // Some reason must follow the bare "json: " prefix.
    EXPECT_GT(err.Text().size(), std::string_view("json: ").size());
    EXPECT_EQ(got, Filled());
  }
}

// A "players" list whose one element is `depth` arrays inside each other; the whole document
// then nests depth + 2 levels.
std::string PlayersNested(int depth) {
  return R"({"scan_sec":"5","players":[)" + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "]}";
}

TEST(ConfigsDecodeJson, ReadsValuesNestedUpTo64LevelsAndRefusesDeeperOnes) {
  struct Case {
    int line;
    std::string text;
    bool ok;
  };
  // The outer object and the players list take two levels, so 62 arrays make exactly 64 and pass,
  // while 63 make 65 and fail. Brackets inside a string, as in the last case, do not count as
  // nesting.
  const Case cases[] = {
      {__LINE__, PlayersNested(62), true},
      {__LINE__, PlayersNested(63), false},
      // 200 KB of brackets: refused before anything recursive can touch it.
      {__LINE__, PlayersNested(100000), false},
      {__LINE__, R"({"log_file":")" + std::string(100000, '[') + R"("})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Configs got = Filled();
    quonkit::Error err = got.DecodeJson(c.text);
    if (!c.ok) {
      EXPECT_EQ(err.Text(), "json: value nested deeper than 64 levels");
      EXPECT_EQ(got, Filled());
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // The accepted value survives a copy, the file's encoding and a second reading.
    Configs copy = got;
    Configs again = Filled();
    ASSERT_FALSE(again.DecodeJson(copy.EncodeJson()));
    EXPECT_EQ(again, got);
  }
}

TEST(ConfigsLoadFromFile, RefusesAFileNestedDeeperThan64Levels) {
  WorkDir w;
  WriteText(w.dir / "data/config.json", PlayersNested(100000));
  auto [configs, newErr] = NewConfigs(w.dir.Path());
  // NewConfigs succeeds because the file exists and is not parsed yet; the depth error appears
  // only on loading.
  ASSERT_FALSE(newErr);
  EXPECT_EQ(configs.LoadFromFile().Text(), "json: value nested deeper than 64 levels");
}

TEST(ConfigsLoadFromFile, ReadsTheFileIntoTheRecordKeepingPathAndWorkFolder) {
  WorkDir w;
  WriteText(w.dir / "data/config.json", R"({"scan_sec":"30","log_level":"debug"})");
  auto [configs, newErr] = NewConfigs(w.dir.Path());
  ASSERT_FALSE(newErr);
  ASSERT_FALSE(configs.LoadFromFile());
  EXPECT_EQ(configs.ScanSec, "30");
  EXPECT_EQ(configs.LogLevel, "debug");
  // Neither the work folder nor the path is a key in the file, so loading has to leave both in
  // place.
  EXPECT_EQ(configs.WorkDir, w.dir.Path());
  EXPECT_EQ(configs.Path(), w.dir / "data/config.json");
}

TEST(ConfigsLoadFromFile, ReturnsTheReadErrorUnchanged) {
  WorkDir w;
  WriteText(w.dir / "data/config.json", "{}");
  auto [configs, newErr] = NewConfigs(w.dir.Path());
  ASSERT_FALSE(newErr);
  // Removed only after NewConfigs, which would otherwise try to copy the default. Loading makes no
  // such copy and just reports the failed open.
  fs::remove(w.dir / "data/config.json");
  EXPECT_EQ(configs.LoadFromFile().Text(),
            "open " + (w.dir / "data/config.json") + ": no such file or directory");
}

TEST(ConfigsSaveToFile, StampsTheRecordAndWritesItPrivately) {
  WorkDir w;
  WriteText(w.dir / "data/config.json", "{}");
  ::chmod((w.dir / "data/config.json").c_str(), 0644);
  auto [configs, newErr] = NewConfigs(w.dir.Path());
  ASSERT_FALSE(newErr);
  const Configs filled = Filled();
  configs.MqttPassword = filled.MqttPassword;
  configs.WantedPlayers = filled.WantedPlayers;
  configs.ScanSec = "30";

  ASSERT_FALSE(configs.SaveToFile());
  EXPECT_EQ(configs.ConfiguredBy, "auto");
  EXPECT_THAT(configs.ConfiguredAt, MatchesRegex(kStampPattern));
  const std::string text = ReadText(w.dir / "data/config.json");
  // The file equals an encoding made after the save, so the stamp has to be set before the record
  // is encoded.
  EXPECT_EQ(text, configs.EncodeJson());
  EXPECT_THAT(text, HasSubstr(R"(,"configured_at":")" + configs.ConfiguredAt +
                              R"(","configured_by":"auto","players":["A1",)"));
  // The file was 0644 before the save, so writing must also tighten the mode of a file that
  // already exists.
  EXPECT_EQ(ModeOf(w.dir / "data/config.json"), 0600);

  auto [again, againErr] = NewConfigs(w.dir.Path());
  ASSERT_FALSE(againErr);
  ASSERT_FALSE(again.LoadFromFile());
  EXPECT_EQ(again, configs);
}

TEST(ConfigsSaveToFile, KeepsTheNewStampWhenTheWriteFails) {
  WorkDir w;
  WriteText(w.dir / "data/config.json", "{}");
  auto [configs, newErr] = NewConfigs(w.dir.Path());
  ASSERT_FALSE(newErr);
  // Without the data folder the save has nowhere to write; remove_all is needed because the folder
  // still holds the config file.
  fs::remove_all(w.dir / "data");
  quonkit::Error err = configs.SaveToFile();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("no such file or directory"));
  // The stamp is set before the write and is not rolled back, so after a failed save the record in
  // memory is newer than anything on disk.
  EXPECT_EQ(configs.ConfiguredBy, "auto");
  EXPECT_THAT(configs.ConfiguredAt, MatchesRegex(kStampPattern));
}

TEST(ShippedDefaults, ConfigLoadsWithBrokerCredentialsAndLogSettings) {
  WorkDir w;
  // Placed only in defaults, so the shipped file passes through the copy of a first start before
  // it is loaded.
  fs::copy_file(VEXO_DEFAULTS_DIR "/config.json", w.dir / "defaults/config.json");
  LogCapture log;
  auto [configs, newErr] = NewConfigs(w.dir.Path());
  ASSERT_FALSE(newErr) << newErr.Text();
  ASSERT_FALSE(configs.LoadFromFile());
  EXPECT_EQ(configs.MqttServerURI, "tcp://127.0.0.1:1883");
  // The credentials only have to be non-empty, so their values can change without touching this
  // test.
  EXPECT_NE(configs.MqttUsername, "");
  EXPECT_NE(configs.MqttPassword, "");
  EXPECT_EQ(configs.MqttClientIdPrefix, "vexo_adapter");
  EXPECT_EQ(configs.LogLevel, "info");
  EXPECT_EQ(configs.LogFormat, "text");
  EXPECT_EQ(configs.ScanSec, "10");
  // An unset list is encoded as "players":null, so the comparison below also requires the shipped
  // file to carry that key with null. It parses with ordered_json because plain json would sort
  // the keys and hide a difference in order.
  EXPECT_FALSE(configs.WantedPlayers.has_value());
  // Same keys in the same order as the file the service writes.
  EXPECT_EQ(nlohmann::ordered_json::parse(ReadText(VEXO_DEFAULTS_DIR "/config.json")).dump(),
            nlohmann::ordered_json::parse(configs.EncodeJson()).dump());
}

}  // namespace
}  // namespace vexo::model
