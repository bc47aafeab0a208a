// The simulated speaker's push channel, seen from a bare WebSocket client on a blocking socket.
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "push/frame.h"
#include "speaker/push_update.h"
#include "speaker/xml_codec.h"
#include "tests/tools/ws_client.h"
#include "tools/speaker-sim/speaker_sim.h"

namespace vexo::tools {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using json = nlohmann::json;
using push::FrameEvent;
using push::Opcode;
using simtest::WsClient;

using sim::kBanner;

// Drives an in-process simulated speaker over both of its channels: HTTP calls or direct methods
// change its state, and a WebSocket client on the push port reads what comes of it. SetUp starts a
// fresh simulator for a test, Connect consumes the banner so that the next frame read belongs to
// the test, and Call and PushState use the HTTP side. Frames come in order, so an expected frame
// must be read before the one after it. Silence is shown by a short timeout or by a marker text
// that arrives next.
class SimPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<SpeakerSim>(SpeakerSimOptions{.controlEndpoints = true, .push = true});
    // A true result is a failure to start. The ports are read after this check, since they depend
    // on a running simulator.
    ASSERT_FALSE(sim->Start());
    // Port 0 is what a simulator without push reports, as SimPush.IsOffUnlessAsked shows.
    ASSERT_GT(sim->PushPort(), 0);
  }

  // Connects and reads the banner.
  std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>(sim->PushPort());
    // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in void
    // functions. A failed handshake is recorded and the client is still returned.
    EXPECT_TRUE(client->Upgraded());
    EXPECT_EQ(client->NextText(), kBanner);
    return client;
  }

  // Opens a new HTTP client for each call, and treats a method other than "GET" as a POST. The
  // result is empty when no answer arrived, which is why several callers test it before they read
  // the status.
  httplib::Result Call(const std::string& method, const std::string& path,
                       const std::string& body = "", const char* type = "application/json") {
    httplib::Client cli(sim->Address(), sim->Port());
    cli.set_read_timeout(10s);
    return method == "GET" ? cli.Get(path) : cli.Post(path, body, type);
  }

  // The false argument turns off parse exceptions, so a malformed body gives a discarded value
  // instead of a throw. No answer gives a null value.
  json PushState() {
    auto res = Call("GET", "/_sim/push");
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body, nullptr, false) : json();
  }

  // Outlives the clients that tests hold as locals, because the fixture is destroyed after the
  // test body has returned.
  std::unique_ptr<SpeakerSim> sim;
};

// A plain TEST with its own simulator, since the fixture's SetUp would switch push on.
TEST(SimPush, IsOffUnlessAsked) {
  SpeakerSim sim(SpeakerSimOptions{.controlEndpoints = true});
  ASSERT_FALSE(sim.Start());
  EXPECT_EQ(sim.PushPort(), 0);
  httplib::Client cli(sim.Address(), sim.Port());
  auto res = cli.Get("/_sim/push");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"enabled":false})");
  // Without push the control path still exists: reading it tells that push is disabled, but
  // changing it is refused.
  res = cli.Post("/_sim/push", R"({"drop": true})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The direct method has no HTTP status, so it reports the same refusal as an error with a text.
  EXPECT_FALSE(sim.SetPushRefusing(true).Text().empty());
}

TEST_F(SimPushTest, GreetsAClientThatOffersGabboWithTheBannerOnly) {
  auto client = Connect();
  EXPECT_FALSE(client->Next(200ms)) << "no state after the banner";
  // Read before the second client below connects, so the count and the user agents belong to the
  // first one alone.
  json state = PushState();
  EXPECT_EQ(state["connections"], 1);
  EXPECT_EQ(state["listening"], true);
  EXPECT_EQ(state["user_agents"], json::array({"sim-test"}));

  // Offering another subprotocol fails in the HTTP handshake itself, so no WebSocket exists
  // afterwards.
  WsClient other(sim->PushPort(), "chat");
  EXPECT_EQ(other.Status(), 400);
  EXPECT_FALSE(other.Upgraded());
}

TEST_F(SimPushTest, EveryChangeSendsOneUpdateThatDecodesLikeTheHttpRead) {
  struct Case {
    int line;
    std::function<void()> change;
    const char* element;  // the update expected, or nullptr for none
  };
  // Builds a change that runs later, so the arguments are captured by copy. An ASSERT inside it
  // leaves just the lambda, and the loop goes on to the frame checks.
  auto post = [this](const char* path, const char* body, const char* type, int status = 200) {
    return [=, this] { ASSERT_EQ(Call("POST", path, body, type)->status, status); };
  };
  // The order matters, because the cases share one simulator. The first volume of 21 is a change
  // and the second is not; the armed failure makes the post of 80 answer 500, so the volume stays
  // and no update goes out.
  const Case cases[] = {
      {__LINE__, post("/_sim/state", R"({"volume": 55})", "application/json"), "volumeUpdated"},
      {__LINE__, post("/key", R"(<key state="press" sender="Gabbo">NEXT_TRACK</key>)", "text/xml"),
       "nowPlayingUpdated"},
      {__LINE__, post("/key", R"(<key state="press" sender="Gabbo">MUTE</key>)", "text/xml"),
       "volumeUpdated"},
      {__LINE__, post("/volume", "<volume>21</volume>", "text/xml"), "volumeUpdated"},
      {__LINE__, post("/_sim/state", R"({"play_status": "PAUSE_STATE"})", "application/json"),
       "nowPlayingUpdated"},
      {__LINE__, [this] { sim->SetShuffle(true); }, "nowPlayingUpdated"},
      {__LINE__, [this] { sim->SetRepeat("REPEAT_ALL"); }, "nowPlayingUpdated"},
      {__LINE__, [this] { sim->SetSource("LOCAL_INTERNET_RADIO"); }, "nowPlayingUpdated"},
      {__LINE__, post("/key", R"(<key state="press" sender="Gabbo">POWER</key>)", "text/xml"),
       "nowPlayingUpdated"},
      // Nothing changes: no update.
      {__LINE__, post("/volume", "<volume>21</volume>", "text/xml"), nullptr},
      {__LINE__, post("/key", R"(<key state="release" sender="Gabbo">POWER</key>)", "text/xml"),
       nullptr},
      {__LINE__, [this] { Call("GET", "/now_playing"); }, nullptr},
      {__LINE__, [this] { sim->FailNext("/volume", 500); }, nullptr},
      {__LINE__, post("/volume", "<volume>80</volume>", "text/xml", 500), nullptr},
      {__LINE__, [this] { sim->SetNetworkIp("10.1.1.1"); }, nullptr},
  };
  auto client = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    c.change();
    // A marker after the change shows that exactly the expected frames came before it.
    sim->SendPushText("marker");
    // With no element expected this block is skipped, and an unwanted frame would be read in place
    // of the marker below.
    if (c.element != nullptr) {
      const std::string text = client->NextText();
      auto [frame, err] = api::DecodePushFrame(text);
      ASSERT_FALSE(err) << text;
      EXPECT_EQ(frame.deviceId, "A81B6A536A98");
      ASSERT_EQ(frame.updates.size(), 1u) << text;
      EXPECT_EQ(frame.updates[0].element, c.element);
      // The table expects two elements, so whatever is not now playing is compared as a volume.
      if (frame.updates[0].kind == api::PushUpdate::Kind::kNowPlaying) {
        api::NowPlaying polled;
        ASSERT_FALSE(api::DecodeNowPlayingDocument(Call("GET", "/now_playing")->body, polled));
        EXPECT_EQ(frame.updates[0].nowPlaying, polled);
      } else {
        api::Volume polled;
        ASSERT_FALSE(api::DecodeVolumeDocument(Call("GET", "/volume")->body, polled));
        EXPECT_EQ(frame.updates[0].volume, polled);
      }
    }
    // ASSERT stops the test here, since one extra or lacking frame would shift the reads of the
    // cases that follow.
    ASSERT_EQ(client->NextText(), "marker");
  }
}

TEST_F(SimPushTest, PushShowsTheTrueStateNotTheFakedStopReads) {
  auto client = Connect();
  sim->StopStateReads(3);
  // The faked reads need a change beside them to make the simulator push a frame at all.
  sim->SetTrackIndex(2);
  const std::string text = client->NextText();
  EXPECT_NE(text.find("<playStatus>PLAY_STATE</playStatus>"), std::string::npos) << text;
  EXPECT_NE(Call("GET", "/now_playing")->body.find("STOP_STATE"), std::string::npos);
}

TEST_F(SimPushTest, EveryClientGetsTheUpdates) {
  auto a = Connect();
  auto b = Connect();
  EXPECT_TRUE(sim->WaitForPushConnections(2, 5s));
  sim->SetVolume(3);
  // The trailing bracket pins the whole number: 30 would not match.
  EXPECT_NE(a->NextText().find("<targetvolume>3<"), std::string::npos);
  EXPECT_NE(b->NextText().find("<targetvolume>3<"), std::string::npos);
}

TEST_F(SimPushTest, ControlsSendTheFramesTheyName) {
  struct Case {
    int line;
    std::string body;
    std::function<void(WsClient&)> check;
  };
  // The returned lambda runs after this call has ended, so it holds the kind by value.
  auto decodesAs = [](api::PushUpdate::Kind kind) {
    return [kind](WsClient& c) {
      auto [frame, err] = api::DecodePushFrame(c.NextText());
      ASSERT_FALSE(err);
      ASSERT_EQ(frame.updates.size(), 1u);
      EXPECT_EQ(frame.updates[0].kind, kind);
    };
  };
  const Case cases[] = {
      {__LINE__, R"({"text": "<hello/>"})",
       [](WsClient& c) { EXPECT_EQ(c.NextText(), "<hello/>"); }},
      {__LINE__, R"({"send": "banner"})", [](WsClient& c) { EXPECT_EQ(c.NextText(), kBanner); }},
      {__LINE__, R"({"send": "empty_volume"})", decodesAs(api::PushUpdate::Kind::kEmptyVolume)},
      {__LINE__, R"({"send": "broken_xml"})",
       [](WsClient& c) {
         const std::string text = c.NextText();
         // An empty text could fail to decode as well, so this first shows that a frame really
         // arrived.
         EXPECT_FALSE(text.empty());
         EXPECT_TRUE(api::DecodePushFrame(text).err);
       }},
      {__LINE__, R"({"send": "oversize"})",
       [](WsClient& c) { EXPECT_EQ(c.NextText().size(), 1024u * 1024u + 1u); }},
      {__LINE__, R"({"send": "malformed"})",
       [](WsClient& c) {
         EXPECT_FALSE(c.Next());
         EXPECT_EQ(c.Fault().Text(), "frame with reserved bits set");
       }},
      {__LINE__, R"({"send": "invalid_utf8"})",
       [](WsClient& c) {
         EXPECT_FALSE(c.Next());
         EXPECT_EQ(c.Fault().Text(), "text message that is not valid UTF-8");
       }},
      {__LINE__, R"({"drop": true})",
       [](WsClient& c) {
         EXPECT_FALSE(c.Next());
         // Next also gives nothing on a timeout; Closed tells that the connection has ended.
         EXPECT_TRUE(c.Closed());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto client = Connect();
    ASSERT_TRUE(sim->WaitForPushConnections(1, 5s));
    auto res = Call("POST", "/_sim/push", c.body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    c.check(*client);
    client.reset();
    // Without this wait, the old connection could satisfy the next round's wait for one client.
    ASSERT_TRUE(sim->WaitForPushConnections(0, 5s));
  }
  EXPECT_EQ(Call("POST", "/_sim/push", R"({"send": "nonsense"})")->status, 400);
  // A string where a boolean belongs is refused, not converted.
  EXPECT_EQ(Call("POST", "/_sim/push", R"({"refuse": "yes"})")->status, 400);
}

TEST_F(SimPushTest, EmptyVolumeUpdatesModeSendsVolumeChangesEmpty) {
  auto client = Connect();
  ASSERT_EQ(Call("POST", "/_sim/push", R"({"empty_volume_updates": true})")->status, 200);
  // Muting travels as a volume update, so the mode set above empties it too.
  sim->SetMuted(true);
  auto [frame, err] = api::DecodePushFrame(client->NextText());
  ASSERT_FALSE(err);
  ASSERT_EQ(frame.updates.size(), 1u);
  EXPECT_EQ(frame.updates[0].kind, api::PushUpdate::Kind::kEmptyVolume);
}

TEST_F(SimPushTest, RefusingClosesThePortAndDropsClientsUntilTurnedOff) {
  auto client = Connect();
  ASSERT_EQ(Call("POST", "/_sim/push", R"({"refuse": true})")->status, 200);
  EXPECT_FALSE(client->Next());
  EXPECT_TRUE(client->Closed());
  EXPECT_EQ(PushState()["listening"], false);
  // The port number is still reported while refusing, but nothing listens on it.
  WsClient refused(sim->PushPort());
  EXPECT_EQ(refused.ConnectErrno(), ECONNREFUSED);

  ASSERT_EQ(Call("POST", "/_sim/push", R"({"refuse": false})")->status, 200);
  EXPECT_EQ(PushState()["listening"], true);
  // The checks inside Connect are the test here; the client is dropped at once.
  Connect();
}

TEST_F(SimPushTest, PingsAreAnsweredLateOrNotAtAllOnRequest) {
  auto client = Connect();
  client->Send(Opcode::kPing, "p1");
  auto pong = client->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, Opcode::kPong);
  EXPECT_EQ(pong->payload, "p1");

  ASSERT_EQ(Call("POST", "/_sim/push", R"({"answer_pings": false})")->status, 200);
  client->Send(Opcode::kPing, "p2");
  EXPECT_FALSE(client->Next(300ms));

  // Setting a delay also ends the silence set above, as p3 is answered. Its payload proves that
  // this is not a late answer to p2.
  ASSERT_EQ(Call("POST", "/_sim/push", R"({"pong_delay_ms": 200})")->status, 200);
  // Taken before the ping leaves, so the measured time covers the whole delay.
  const auto sent = std::chrono::steady_clock::now();
  client->Send(Opcode::kPing, "p3");
  pong = client->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "p3");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
  // The unanswered p2 is counted too.
  EXPECT_EQ(PushState()["pings"], 3);
}

TEST_F(SimPushTest, ClientCloseIsAnsweredAndTheConnectionEnds) {
  auto client = Connect();
  client->Send(Opcode::kClose, push::ClosePayload(1000));
  auto close = client->Next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, Opcode::kClose);
  EXPECT_EQ(close->closeCode, 1000);
  // The connection may end a little after its close frame is read, so the count is waited for.
  EXPECT_TRUE(sim->WaitForPushConnections(0, 5s));
}

TEST_F(SimPushTest, ClientFrameThatBreaksTheRulesIsAnsweredWithAClose) {
  auto client = Connect();
  // A client's frames must be masked.
  client->SendRaw(push::EncodeFrame(Opcode::kText, "x"));
  auto close = client->Next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, Opcode::kClose);
  EXPECT_EQ(close->closeCode, push::kCloseProtocolError);
  EXPECT_TRUE(sim->WaitForPushConnections(0, 5s));
}

}  // namespace
}  // namespace vexo::tools
