// The simulated speaker speaks like the captured real ones: its answers and push frames have the
// element trees of the captures in testdata/, its frames are quoted and laid out as firmware
// writes them, and a volume can be caught still turning.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "speaker/push_update.h"
#include "speaker/xml_codec.h"
#include "tests/tools/ws_client.h"
#include "tools/speaker-sim/speaker_sim.h"

namespace vexo::tools {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Kind = api::PushUpdate::Kind;
using simtest::WsClient;

// Holds the simulated speaker against recorded documents of real ones, and checks the order and
// layout of its push frames. Fixture loads a capture and Shape reduces a document to its element
// paths; tests set a state through the control endpoints, then compare the answer or frame with
// the capture, or a decoded update with a plain HTTP read of the same state. A test may call Start
// again for a fresh simulator, and must then connect anew. Frames are read in order of arrival,
// with a marker text to show that no other came.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(SIM_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened also reads as empty, so a wrong name fails here and not in a
  // puzzling comparison later.
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// The element tree of a document without its texts: one line per element, its path and (with
// `attributes`) its sorted attribute names.
std::vector<std::string> Shape(const std::string& xml, bool attributes = true) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  std::vector<std::string> out;
  // A std::function, because a lambda held in an auto variable could not call itself by name.
  std::function<void(const pugi::xml_node&, const std::string&)> walk =
      [&](const pugi::xml_node& node, const std::string& path) {
        for (const pugi::xml_node& child : node.children()) {
          // Texts and comments are left out, and so is an XML declaration. Callers that care about
          // the declaration compare the "<?xml" start on their own.
          if (child.type() != pugi::node_element) {
            continue;
          }
          const std::string here = path + "/" + child.name();
          std::vector<std::string> names;
          for (const pugi::xml_attribute& a : child.attributes()) {
            names.push_back(a.name());
          }
          // Sorted so that two documents differing just in attribute order have the same shape.
          std::sort(names.begin(), names.end());
          std::string line = here;
          for (const std::string& n : names) {
            // For example, <a y="1" x="2"><b/></a> gives "/a @x @y" and then "/a/b"; without
            // attributes the first line is "/a".
            line += attributes ? " @" + n : "";
          }
          // The parent goes in before its children, so the list keeps document order, and repeated
          // or reordered elements make shapes differ.
          out.push_back(line);
          walk(child, here);
        }
      };
  walk(doc, "");
  return out;
}

// The status of an answer, 0 for none.
int Status(const httplib::Result& res) {
  // No HTTP answer has the status 0, so a call without an answer fails a comparison with an
  // expected status instead of dereferencing an empty result.
  return res ? res->status : 0;
}

// The body of an answer, empty for none.
std::string Body(const httplib::Result& res) {
  return res ? res->body : std::string();
}

class SimShapesTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // Sets both switches after taking the caller's options, so callers name just what differs from
  // the defaults. A second call replaces the running simulator, and clients of the old one are of
  // no further use.
  void Start(SpeakerSimOptions options) {
    options.controlEndpoints = true;
    options.push = true;
    sim = std::make_unique<SpeakerSim>(options);
    ASSERT_FALSE(sim->Start());
  }

  // Posts go out as JSON whatever the body holds; a test that needs another content type uses its
  // own client.
  httplib::Result Call(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    httplib::Client cli(sim->Address(), sim->Port());
    cli.set_read_timeout(10s);
    return method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
  }

  std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>(sim->PushPort());
    EXPECT_EQ(client->NextText(), sim::kBanner);
    return client;
  }

  std::unique_ptr<SpeakerSim> sim;
};

TEST_F(SimShapesTest, NowPlayingOfEverySourceHasTheCapturedShape) {
  struct Case {
    int line;
    const char* fixture;
    json state;
  };
  const Case cases[] = {
      {__LINE__, "now_playing_streaming.xml", {{"source", "SPOTIFY"}}},
      {__LINE__,
       "now_playing_bluetooth_stopped.xml",
       {{"source", "BLUETOOTH"}, {"play_status", "STOP_STATE"}}},
      {__LINE__, "now_playing_product_tv.xml", {{"source", "PRODUCT"}}},
      {__LINE__,
       "now_playing_tunein_buffering.xml",
       {{"source", "TUNEIN"}, {"play_status", "BUFFERING_STATE"}}},
      {__LINE__, "now_playing_stored_music.xml", {{"source", "STORED_MUSIC"}}},
      {__LINE__, "now_playing_standby.xml", {{"standby", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The cases share one simulator, so the base undoes what the case before left behind. After
    // BLUETOOTH has set STOP_STATE, PRODUCT starts again from PLAY_STATE; a case's own fields then
    // override the base.
    json state = {{"standby", false}, {"play_status", "PLAY_STATE"}};
    state.update(c.state);
    ASSERT_EQ(Status(Call("POST", "/_sim/state", state.dump())), 200);
    const std::string answer = Body(Call("GET", "/now_playing"));
    const std::string captured = Fixture(c.fixture);
    EXPECT_EQ(Shape(answer), Shape(captured)) << answer;
    // Shape does not see the declaration, so its presence is compared here.
    EXPECT_EQ(answer.starts_with("<?xml"), captured.starts_with("<?xml")) << answer;

    // The adapter's decoder reads the same kind of record from both.
    api::NowPlaying ours;
    api::NowPlaying theirs;
    ASSERT_FALSE(api::DecodeNowPlayingDocument(answer, ours));
    ASSERT_FALSE(api::DecodeNowPlayingDocument(captured, theirs));
    EXPECT_EQ(ours.Source, theirs.Source);
    EXPECT_EQ(ours.PlayStatus, theirs.PlayStatus);
    // Just whether a shuffle setting is present must agree, not its value.
    EXPECT_EQ(ours.ShuffleSetting.empty(), theirs.ShuffleSetting.empty());
  }
}

TEST_F(SimShapesTest, AVolumeStillTurningWithoutMuteElementIsTheCapturedAnswerByteForByte) {
  // A byte-for-byte comparison includes the device id, so the simulator takes the one in the
  // capture.
  Start({.deviceId = "AABBCCDDEEFF"});
  ASSERT_EQ(
      Call("POST", "/_sim/state", R"({"volume": 12, "actual_volume": 10, "mute_element": false})")
          ->status,
      200);
  std::string captured = Fixture("volume_target_ahead_no_mute_element.xml");
  // Cuts line ends after the document that the HTTP answer does not have. In "<a/>\r\n" the last
  // other character is at 3, so the text is cut from 4; without a line end nothing is removed.
  captured.erase(captured.find_last_not_of("\r\n") + 1);
  EXPECT_EQ(Body(Call("GET", "/volume")), captured);
}

TEST_F(SimShapesTest, PushFramesOfIgnoredKindsHaveTheCapturedShape) {
  struct Case {
    int line;
    const char* send;
    const char* fixture;
  };
  const Case cases[] = {
      {__LINE__, "banner", "push/sdk_info.xml"},
      {__LINE__, "now_selection", "push/now_selection_preset.xml"},
      {__LINE__, "recents", "push/recents_updated.xml"},
      {__LINE__, "zone", "push/zone_updated.xml"},
      {__LINE__, "bass", "push/bass_updated.xml"},
      {__LINE__, "connection_state", "push/connection_state.xml"},
      {__LINE__, "user_activity", "push/user_activity.xml"},
      {__LINE__, "two_updates", "push/two_updates_child_ids.xml"},
  };
  // One client serves the whole table, so each case must read its frame before the next is
  // requested.
  auto client = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(Status(Call("POST", "/_sim/push", json{{"send", c.send}}.dump())), 200);
    const std::string frame = client->NextText();
    const std::string captured = Fixture(c.fixture);
    EXPECT_EQ(Shape(frame), Shape(captured)) << frame;
    EXPECT_EQ(frame.starts_with("<?xml"), captured.starts_with("<?xml")) << frame;
    auto [decoded, err] = api::DecodePushFrame(frame);
    ASSERT_FALSE(err) << frame;
    // A requested frame must decode without giving the adapter a now-playing update or an empty
    // volume.
    for (const api::PushUpdate& update : decoded.updates) {
      EXPECT_TRUE(update.kind == Kind::kIgnored || update.kind == Kind::kBanner ||
                  update.kind == Kind::kVolume)
          << update.element;
    }
  }
  const json push = json::parse(Body(Call("GET", "/_sim/push")));
  EXPECT_EQ(Status(Call("POST", "/_sim/push", R"({"send": "nonsense"})")), 400);
  // The style was not set in this test, so this is the default.
  EXPECT_EQ(push["frame_style"], "compact");
}

TEST_F(SimShapesTest, OneActionSendsOneFrameWithEveryUpdateInTheChosenStyle) {
  struct Case {
    int line;
    json controls;
    // Its length is also the number of frames the action must send: one when updates are merged,
    // two when they are split.
    std::vector<std::string> prefixes;  // one per frame expected
  };
  const Case cases[] = {
      // The default, as real speakers write it.
      {__LINE__, json::object(), {"<updates deviceID='A81B6A536A98'><volumeUpdated><volume "}},
      {__LINE__,
       {{"frame_style", "double_quotes"}},
       {R"(<updates deviceID="A81B6A536A98"><volumeUpdated><volume )"}},
      {__LINE__,
       {{"frame_style", "declared"}},
       {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<updates deviceID=\"A81B6A536A98\">\n\t"
        "<volumeUpdated deviceID=\"A81B6A536A98\"><volume "}},
      {__LINE__,
       {{"frame_style", "compact"}, {"split_updates", true}},
       {"<updates deviceID='A81B6A536A98'><volumeUpdated>",
        "<updates deviceID='A81B6A536A98'><nowPlayingUpdated>"}},
  };
  // Raised before each post, so the cases send 11, 12, 13 and 14.
  int volume = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh simulator keeps the style and split setting of one case out of the next. The client
    // must connect after it, because the old push port belongs to the replaced simulator.
    Start({});
    auto client = Connect();
    ASSERT_EQ(Status(Call("POST", "/_sim/push", c.controls.dump())), 200);
    // Volume and track changed by one action.
    ASSERT_EQ(Status(Call("POST", "/_sim/state", json{{"volume", ++volume}, {"track", 2}}.dump())),
              200);
    // Collected across frames, so one merged frame and two split ones must give the same list.
    std::vector<Kind> kinds;
    for (const std::string& prefix : c.prefixes) {
      const std::string frame = client->NextText();
      EXPECT_TRUE(frame.starts_with(prefix)) << frame;
      auto [decoded, err] = api::DecodePushFrame(frame);
      ASSERT_FALSE(err) << frame;
      EXPECT_EQ(decoded.deviceId, "A81B6A536A98");
      for (const api::PushUpdate& update : decoded.updates) {
        kinds.push_back(update.kind);
        if (update.kind == Kind::kVolume) {
          api::Volume polled;
          // Nothing changes between the frame and this read, so both must describe the same state.
          ASSERT_FALSE(api::DecodeVolumeDocument(Body(Call("GET", "/volume")), polled));
          EXPECT_EQ(update.volume, polled);
        } else if (update.kind == Kind::kNowPlaying) {
          api::NowPlaying polled;
          ASSERT_FALSE(api::DecodeNowPlayingDocument(Body(Call("GET", "/now_playing")), polled));
          EXPECT_EQ(update.nowPlaying, polled);
        }
      }
    }
    // The parentheses keep the commas in the braces from being taken as separators of macro
    // arguments.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kVolume, Kind::kNowPlaying}));
    sim->SendPushText("marker");
    EXPECT_EQ(client->NextText(), "marker") << "no other frame";
  }
}

TEST_F(SimShapesTest, AVolumeRampSendsTheTargetFirstAndTheSettledVolumeLater) {
  auto client = Connect();
  // With a ramp, a change sends two updates. From 30 to 50, the first has target 50 and actual 30,
  // and the second, once the ramp is over, has 50 for both.
  ASSERT_EQ(Status(Call("POST", "/_sim/state", R"({"volume_ramp_ms": 300})")), 200);
  ASSERT_EQ(Status(Call("POST", "/volume", "<volume>50</volume>")), 200);
  auto [turning, err] = api::DecodePushFrame(client->NextText());
  ASSERT_FALSE(err);
  ASSERT_EQ(turning.updates.size(), 1u);
  EXPECT_EQ(turning.updates[0].volume.Targetvolume, "50");
  EXPECT_EQ(turning.updates[0].volume.Actualvolume, "30");
  // Blocks until the ramp has ended, which also makes the direct read of the actual volume below
  // well timed.
  auto [settled, err2] = api::DecodePushFrame(client->NextText());
  ASSERT_FALSE(err2);
  ASSERT_EQ(settled.updates.size(), 1u);
  EXPECT_EQ(settled.updates[0].volume.Targetvolume, "50");
  EXPECT_EQ(settled.updates[0].volume.Actualvolume, "50");
  EXPECT_EQ(sim->ActualVolume(), 50);

  // A volume held half-way stays there.
  ASSERT_EQ(Status(Call("POST", "/_sim/state", R"({"volume": 20, "actual_volume": 25})")), 200);
  // Searching for both elements in one string checks their order and that nothing stands between
  // them.
  EXPECT_NE(Body(Call("GET", "/volume")).find("<targetvolume>20</targetvolume><actualvolume>25<"),
            std::string::npos);
  // This frame must be taken off the connection first, or it would be read in place of the marker.
  EXPECT_NE(client->NextText().find("<actualvolume>25<"), std::string::npos);
  sim->SendPushText("marker");
  EXPECT_EQ(client->NextText(), "marker") << "no settling update";
}

TEST_F(SimShapesTest, WithoutTheMuteElementAVolumeUpdateIsEmptyForTheAdapter) {
  auto client = Connect();
  // Dropping the element is itself a change that sends a volume update, though the volume stays
  // the same.
  ASSERT_EQ(Status(Call("POST", "/_sim/state", R"({"mute_element": false})")), 200);
  const std::string frame = client->NextText();
  // Compared without attributes, so just the elements have to agree with the capture.
  EXPECT_EQ(Shape(frame, false), Shape(Fixture("push/volume_without_mute.xml"), false)) << frame;
  auto [decoded, err] = api::DecodePushFrame(frame);
  ASSERT_FALSE(err);
  ASSERT_EQ(decoded.updates.size(), 1u);
  EXPECT_EQ(decoded.updates[0].kind, Kind::kEmptyVolume);
  // The HTTP answer loses the element as well, so polling and push agree.
  EXPECT_EQ(Body(Call("GET", "/volume")).find("muteenabled"), std::string::npos);
}

TEST_F(SimShapesTest, ChatterAddsUserActivityAndRecentsAsARealSpeakerDoes) {
  auto client = Connect();
  ASSERT_EQ(Status(Call("POST", "/_sim/push", R"({"chatter": true})")), 200);
  // A client of its own, because Call would send the key as JSON.
  httplib::Client cli(sim->Address(), sim->Port());
  ASSERT_EQ(
      cli.Post("/key", R"(<key state="press" sender="Gabbo">NEXT_TRACK</key>)", "text/xml")->status,
      200);
  // The key press gives two frames in a fixed order: the user activity alone, then one frame with
  // the new track and the recents together.
  EXPECT_EQ(Shape(client->NextText()), Shape(Fixture("push/user_activity.xml")));
  auto [frame, err] = api::DecodePushFrame(client->NextText());
  ASSERT_FALSE(err);
  ASSERT_EQ(frame.updates.size(), 2u);
  EXPECT_EQ(frame.updates[0].kind, Kind::kNowPlaying);
  EXPECT_EQ(frame.updates[1].element, "recentsUpdated");
  // A play state change is no new track: no recents.
  ASSERT_EQ(Status(Call("POST", "/_sim/state", R"({"play_status": "PAUSE_STATE"})")), 200);
  // Kept as one value, since the names frame and err are already taken in this scope.
  auto paused = api::DecodePushFrame(client->NextText());
  ASSERT_FALSE(paused.err);
  EXPECT_EQ(paused.value.updates.size(), 1u);
}

}  // namespace
}  // namespace vexo::tools
