/*
 * Tests how the app manifest is read from a JSON file and written back. Typically a test puts JSON
 * text into a temporary file, calls LoadFromFile, and then checks the fields, the returned Error
 * and the captured log, or serialises the manifest and compares the text. An Error is true when
 * something failed, so ASSERT_FALSE on it means success. Loading works on the manifest it is
 * called on, so what the fields held before matters. The last test loads the manifest in the
 * source tree and checks that its ids fit together.
 */
#include "quonkit/edgeapp/manifest.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "quonkit/json_writer.h"
#include "tests/support/log_capture.h"

namespace quonkit::edgeapp {
namespace {

namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::err;

std::string ToJson(const JsonRecord& r) {
  JsonWriter w;
  r.WriteJson(w);
  return w.Take();
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vexo-manifest-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& text) {
    const fs::path p = dir_ / "app-manifest.json";
    // The stream is a temporary that closes here, so the text is complete before the path is
    // handed to LoadFromFile. A second call replaces the file.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  fs::path dir_;
};

// An empty manifest: every key written, lists null, any-JSON fields null.
constexpr const char* kEmptyJson =
    R"({"configs":null,"ui_blocks":null,"ui_buttons":null,)"
    R"("auth":{"type":"","code_grant_login_page_url":"","redirect_url":"","client_id":"",)"
    R"("secret":"","partner_id":"","auth_endpoint":""},"init_flow":null,"services":null,)"
    R"("app_state":{"app":"","connection":"","config":"","auth":"","last_error_text":"",)"
    R"("last_error_code":""},"config_state":null})";

TEST_F(ManifestTest, EmptyManifestWritesEveryKey) {
  EXPECT_EQ(ToJson(NewManifest()), kEmptyJson);
}

TEST_F(ManifestTest, LoadsEveryRecordAndDropsUnknownMembersOnRewrite) {
  // Besides dropping "colour" and "unknown_member", the rewrite sorts the label languages, so "de"
  // comes before "en", and fills in what the input lacks: "footer" becomes null, the button's
  // "hidden" false, and the missing auth and app_state texts empty strings.
  const std::string path = Write(R"({
    "configs": [{"id": "players", "label": {"en": "Speakers", "de": "Lautsprecher"},
                 "val_t": "str_array", "ui": {"type": "list_checkbox", "select": []},
                 "val": {"default": []}, "is_required": true, "config_point": "any",
                 "hidden": false, "colour": "red"}],
    "ui_blocks": [{"id": "b", "header": {"en": "H"}, "text": null, "configs": ["players"],
                   "buttons": ["scan"], "hidden": true}],
    "ui_buttons": [{"id": "scan", "label": {"en": "Scan"},
                    "req": {"serv": "vexo", "intf_t": "cmd.system.sync", "val": ""}}],
    "auth": {"type": "none", "secret": "s"},
    "init_flow": ["configure"],
    "services": [{"name": "vexo", "alias": "Vexo", "address": "/rt:ad/rn:vexo/ad:1",
                  "interfaces": [{"intf_t": "in", "msg_t": "cmd.app.get_manifest",
                                  "val_t": "string", "ver": "1"}]}],
    "app_state": {"app": "RUNNING"},
    "config_state": {"b": 1},
    "unknown_member": {"x": [1, 2]}
  })");
  Manifest m = NewManifest();
  testsupport::LogCapture log;
  ASSERT_FALSE(m.LoadFromFile(path)) << log.Dump();
  EXPECT_TRUE(log.Has(debug, "<manifest> Loading flow from file : " + path));
  EXPECT_TRUE(log.Texts(err).empty());
  EXPECT_EQ(
      ToJson(m),
      R"({"configs":[{"id":"players","label":{"de":"Lautsprecher","en":"Speakers"},)"
      R"("val_t":"str_array","ui":{"type":"list_checkbox","select":[]},"val":{"default":[]},)"
      R"("is_required":true,"config_point":"any","hidden":false}],)"
      R"("ui_blocks":[{"id":"b","header":{"en":"H"},"text":null,"configs":["players"],)"
      R"("buttons":["scan"],"footer":null,"hidden":true}],)"
      R"("ui_buttons":[{"id":"scan","label":{"en":"Scan"},)"
      R"("req":{"serv":"vexo","intf_t":"cmd.system.sync","val":""},"hidden":false}],)"
      R"("auth":{"type":"none","code_grant_login_page_url":"","redirect_url":"","client_id":"",)"
      R"("secret":"s","partner_id":"","auth_endpoint":""},"init_flow":["configure"],)"
      R"("services":[{"name":"vexo","alias":"Vexo","address":"/rt:ad/rn:vexo/ad:1",)"
      R"("interfaces":[{"intf_t":"in","msg_t":"cmd.app.get_manifest","val_t":"string",)"
      R"("ver":"1"}]}],"app_state":{"app":"RUNNING","connection":"","config":"","auth":"",)"
      R"("last_error_text":"","last_error_code":""},"config_state":{"b":1}})");
}

TEST_F(ManifestTest, MatchesKeysIgnoringLetterCase) {
  // Odd letter case is used both in top-level keys and in keys inside records.
  const std::string path =
      Write(R"({"CONFIGS": [{"Id": "players", "VAL_T": "string"}], "Init_Flow": ["a"],)"
            R"( "AUTH": {"Type": "none"}})");
  Manifest m;
  ASSERT_FALSE(m.LoadFromFile(path));
  ASSERT_TRUE(m.Configs);
  ASSERT_EQ(m.Configs->size(), 1u);
  EXPECT_EQ((*m.Configs)[0].ID, "players");
  EXPECT_EQ((*m.Configs)[0].ValT, "string");
  EXPECT_EQ(m.InitFlow, (std::vector<std::string>{"a"}));
  EXPECT_EQ(m.Auth.Type, "none");
}

TEST_F(ManifestTest, AnyJsonFieldsAreWrittenWithSortedKeysAndFloatNumbers) {
  // Numbers in these fields are written as doubles: 12345678901234567890 keeps 17 significant
  // digits and returns as 12345678901234567000, 2e3 becomes 2000, and the sign of -0.0 survives.
  const std::string path =
      Write(R"({"configs": [{"ui": {"select": [{"val": "A", "label": {"en": "Kitchen"}}, 3]},)"
            R"( "val": {"default": {"z": 1.50, "a": 12345678901234567890}}}],)"
            R"( "config_state": {"c": {"y": true, "x": null}, "b": [2e3, "s"], "a": -0.0}})");
  Manifest m;
  ASSERT_FALSE(m.LoadFromFile(path));
  const auto& cfg = (*m.Configs)[0];
  JsonWriter w;
  cfg.UI.WriteJson(w);
  EXPECT_EQ(w.Take(), R"({"type":"","select":[{"label":{"en":"Kitchen"},"val":"A"},3]})");
  cfg.Val.WriteJson(w);
  EXPECT_EQ(w.Take(), R"({"default":{"a":12345678901234567000,"z":1.5}})");
  // ConfigState can hold a JSON value or a record; std::get throws unless loading stored a JSON
  // value.
  const auto& state = std::get<nlohmann::json>(m.ConfigState);
  w.Any(state);
  EXPECT_EQ(w.Take(), R"({"a":-0,"b":[2000,"s"],"c":{"x":null,"y":true}})");
}

TEST_F(ManifestTest, WrongTypedMemberFailsWhileTheOthersStillDecode) {
  // Three members have the wrong type: configs is an object, ui_blocks a string and auth.secret a
  // number. They stay at their defaults, the rest of auth is still read, and a single error line
  // is logged for the three.
  const std::string path =
      Write(R"({"configs": {"id": "players"}, "init_flow": ["a"], "ui_blocks": "not a list",)"
            R"( "auth": {"type": "none", "secret": 5}, "app_state": {"app": "RUNNING"}})");
  Manifest m;
  testsupport::LogCapture log;
  const Error e = m.LoadFromFile(path);
  ASSERT_TRUE(e);
  // The first problem met in the file is reported.
  EXPECT_NE(e.Text().find("configs"), std::string::npos) << e.Text();
  EXPECT_EQ(log.Texts(err), std::vector<std::string>{"<FlMan> Can't unmarshal manifest file."});
  EXPECT_EQ(m.Configs, std::nullopt);
  EXPECT_EQ(m.UIBlocks, std::nullopt);
  EXPECT_EQ(m.InitFlow, (std::vector<std::string>{"a"}));
  EXPECT_EQ(m.Auth.Type, "none");
  EXPECT_EQ(m.Auth.Secret, "");
  EXPECT_EQ(m.AppState.App, "RUNNING");
}

TEST_F(ManifestTest, WrongTypedElementKeepsItsPlaceAndTheRestOfItsRecord) {
  // A bad element does not shift or remove anything: the number 2 in init_flow becomes an empty
  // string between "a" and "c", and the label keeps its "en" key with empty text. LoadFromFile
  // still returns an error, so a caller can get both an error and filled fields.
  const std::string path =
      Write(R"({"configs": [{"id": 7, "val_t": "string", "label": {"en": 1, "de": "x"}},)"
            R"( {"id": "second"}], "init_flow": ["a", 2, "c"]})");
  Manifest m;
  testsupport::LogCapture log;
  ASSERT_TRUE(m.LoadFromFile(path));
  ASSERT_TRUE(m.Configs);
  ASSERT_EQ(m.Configs->size(), 2u);
  EXPECT_EQ((*m.Configs)[0].ID, "");
  EXPECT_EQ((*m.Configs)[0].ValT, "string");
  EXPECT_EQ((*m.Configs)[0].Label, (MultilingualLabel{{"de", "x"}, {"en", ""}}));
  EXPECT_EQ((*m.Configs)[1].ID, "second");
  EXPECT_EQ(m.InitFlow, (std::vector<std::string>{"a", "", "c"}));
}

TEST_F(ManifestTest, NullClearsListsAndAbsentKeysKeepTheirValues) {
  const std::string path = Write(R"({"init_flow": null, "auth": null, "config_state": null})");
  Manifest m;
  // Values are set before loading so that a cleared field can be told from one left alone. A null
  // turns a list into nullopt and config_state into a JSON null, but leaves the auth record as it
  // was.
  m.InitFlow = std::vector<std::string>{"kept?"};
  // An empty list and nullopt are different states; services is missing from the file, so the
  // empty list has to remain.
  m.Services = std::vector<AppService>{};
  m.Auth.Type = "none";
  m.AppState.App = "RUNNING";
  m.ConfigState = nlohmann::json{{"a", 1}};
  ASSERT_FALSE(m.LoadFromFile(path));
  EXPECT_EQ(m.InitFlow, std::nullopt);
  EXPECT_EQ(m.Auth.Type, "none");
  EXPECT_TRUE(m.Services);
  EXPECT_EQ(m.AppState.App, "RUNNING");
  EXPECT_TRUE(std::get<nlohmann::json>(m.ConfigState).is_null());
}

TEST_F(ManifestTest, FileThatIsNotJsonSetsNothing) {
  // init_flow is complete before the text breaks off, yet it is not taken over: a syntax error
  // leaves the manifest at its defaults, while a wrong type costs only the value concerned.
  const std::string path = Write(R"({"init_flow": ["a"],)");
  Manifest m;
  testsupport::LogCapture log;
  EXPECT_TRUE(m.LoadFromFile(path));
  EXPECT_TRUE(log.Has(err, "<FlMan> Can't unmarshal manifest file."));
  EXPECT_EQ(ToJson(m), kEmptyJson);
}

TEST_F(ManifestTest, MissingFileFailsAndLeavesTheManifestUnchanged) {
  const std::string path = (dir_ / "missing.json").string();
  Manifest m;
  // A field is filled first, so that a reset by the failed load would show. The log line differs
  // from the one for bad JSON, which tells the two failures apart.
  m.InitFlow = std::vector<std::string>{"x"};
  testsupport::LogCapture log;
  const Error e = m.LoadFromFile(path);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("missing.json"), std::string::npos) << e.Text();
  EXPECT_TRUE(log.Has(debug, "<manifest> Loading flow from file : " + path));
  EXPECT_EQ(log.Texts(err), std::vector<std::string>{"<manifest> Can't open manifest file."});
  EXPECT_EQ(m.InitFlow, (std::vector<std::string>{"x"}));
}

// Its keys are not in alphabetical order, so the output shows that a record writes itself, where a
// plain JSON value would come out with sorted keys.
struct Configs final : JsonRecord {
  void WriteJson(JsonWriter& w) const override {
    w.BeginObject();
    w.Key("mqtt_server_uri");
    w.String("tcp://localhost:1883");
    w.Key("log_file");
    w.String("");
    w.EndObject();
  }
};

TEST_F(ManifestTest, ConfigStateRecordIsWrittenInItsOwnKeyOrder) {
  Manifest m;
  m.ConfigState = std::make_shared<const Configs>();
  const std::string json = ToJson(m);
  EXPECT_NE(
      json.find(R"("config_state":{"mqtt_server_uri":"tcp://localhost:1883","log_file":""}})"),
      std::string::npos)
      << json;
  // A null record pointer is allowed and written as null, the same as an unset config_state.
  m.ConfigState = std::shared_ptr<const JsonRecord>();
  EXPECT_EQ(ToJson(m), kEmptyJson);
}

TEST(ShippedManifest, LoadsAndOffersTheSpeakerChoiceFirst) {
  Manifest m;
  // VEXO_SOURCE_DIR has to be a string literal, since it is joined to the path by literal
  // concatenation. The test reads the real file, so a change to that manifest can fail here.
  ASSERT_FALSE(m.LoadFromFile(VEXO_SOURCE_DIR "/defaults/app-manifest.json"));
  ASSERT_TRUE(m.Configs);
  // At least two entries, because the second is read below; further ones are allowed.
  ASSERT_GE(m.Configs->size(), 2u);
  const AppConfig& players = m.Configs->front();
  EXPECT_EQ(players.ID, "players");
  EXPECT_EQ(players.ValT, "str_array");
  EXPECT_EQ(players.UI.Type, "list_checkbox");
  EXPECT_EQ(players.UI.Select, nlohmann::json::array());
  EXPECT_EQ((*m.Configs)[1].ID, "scan_sec");
  EXPECT_EQ((*m.Configs)[1].ValT, "string");
  EXPECT_EQ(m.Auth.Type, "none");

  ASSERT_TRUE(m.UIButtons);
  // Collects the command of each button under its id. The comparison below covers the whole map,
  // so adding, removing or renaming a button means changing it here too.
  std::map<std::string, std::string> requests;
  for (const auto& b : *m.UIButtons) {
    EXPECT_EQ(b.Req.Serv, "vexo") << b.ID;
    requests[b.ID] = b.Req.IntfT;
  }
  EXPECT_EQ(requests, (std::map<std::string, std::string>{
                          {"factory_reset", "cmd.app.factory_reset"},
                          {"reconnect", "cmd.system.reconnect"},
                          {"scan", "cmd.system.sync"},
                      }));
  // Every id that a block names exists.
  ASSERT_TRUE(m.UIBlocks);
  for (const auto& block : *m.UIBlocks) {
    // A block without a list gives an empty one here, so it passes without a check.
    for (const auto& id : block.Configs.value_or(std::vector<std::string>{})) {
      EXPECT_TRUE(std::any_of(m.Configs->begin(), m.Configs->end(), [&](const AppConfig& c) {
        return c.ID == id;
      })) << id;
    }
    for (const auto& id : block.Buttons.value_or(std::vector<std::string>{})) {
      EXPECT_TRUE(requests.contains(id)) << id;
    }
  }
  ASSERT_TRUE(m.Services);
  EXPECT_EQ(m.Services->front().Name, "vexo");
}

}  // namespace
}  // namespace quonkit::edgeapp
