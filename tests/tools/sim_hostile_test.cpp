// The simulated speaker turned hostile through POST /_sim/hostile: each kind does what it says on
// the wire, seen from a bare WebSocket client or HTTP client; and two simulators swap addresses.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "push/frame.h"
#include "speaker/push_update.h"
#include "tests/support/log_capture.h"
#include "tests/tools/ws_client.h"
#include "tools/speaker-sim/speaker_sim.h"

namespace vexo::tools {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using push::Opcode;
using simtest::FrameHeaders;
using simtest::WsClient;
using Clock = std::chrono::steady_clock;

// Sends one request on a fresh client. An empty `address` means where `sim` serves now; the swap
// tests pass one to ask whichever simulator holds that address, on the port of `sim`. A method
// other than "GET" is sent as a POST with a JSON body.
httplib::Result Call(const SpeakerSim& sim, const std::string& method, const std::string& path,
                     const std::string& body = "", std::string address = "") {
  httplib::Client cli(address.empty() ? sim.Address() : address, sim.Port());
  cli.set_connection_timeout(2s);
  cli.set_read_timeout(10s);
  return method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
}

// The status of an answer, 0 for none.
int Status(const httplib::Result& res) {
  return res ? res->status : 0;
}

// The body of an answer, empty for none.
std::string Body(const httplib::Result& res) {
  return res ? res->body : std::string();
}

class SimHostileTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // Also lets a test swap the simulator from SetUp for one with other options. Control endpoints
  // and push are forced on, since the helpers below need both. Start() returns an error, so false
  // means it is up. The ASSERT leaves only this helper, not the test that called it.
  void Start(SpeakerSimOptions options) {
    options.controlEndpoints = true;
    options.push = true;
    sim = std::make_unique<SpeakerSim>(options);
    ASSERT_FALSE(sim->Start());
  }

  // Consumes the banner, so the next message a test reads is one it provoked itself. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>(sim->PushPort());
    EXPECT_TRUE(client->Upgraded());
    EXPECT_EQ(client->NextText(), sim::kBanner);
    return client;
  }

  // POSTs a hostile body and expects it taken.
  json Hostile(const json& body) {
    auto res = Call(*sim, "POST", "/_sim/hostile", body.dump());
    EXPECT_TRUE(res && res->status == 200)
        << body.dump() << " -> " << (res ? res->body : std::string("no answer"));
    // Text that is not JSON gives a discarded value instead of an exception, and no answer gives
    // null.
    return res ? json::parse(res->body, nullptr, false) : json();
  }

  std::unique_ptr<SpeakerSim> sim;
};

TEST_F(SimHostileTest, PingFloodNeverReadsUntilTurnedOffOrTheLinkCloses) {
  auto client = Connect();
  Hostile({{"kind", "ping_flood"}, {"payload_bytes", 4}});
  // The client's own ping is not read, so it gets no pong while the flood goes on.
  client->Send(Opcode::kPing, "mine");
  // Reading 500 pings in a row without a pong shows that the client's own ping is still unread.
  // The same number is later the lower bound for the simulator's pings_sent counter.
  const int pings = 500;
  for (int i = 0; i < pings; ++i) {
    auto ev = client->Next();
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->opcode, Opcode::kPing) << "a pong during the flood";
    ASSERT_EQ(ev->payload, "pppp");
  }
  // A new connection completes its handshake, then is flooded too.
  auto second = Connect();
  auto ev = second->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->opcode, Opcode::kPing);

  // The answer to a hostile request carries the state after the change, so the counter and the
  // list of active modes are checked from one reply.
  const json state = Hostile({{"kind", "ping_flood"}, {"on", false}});
  EXPECT_GE(state["pings_sent"].get<long long>(), pings);
  EXPECT_FALSE(state["modes"].contains("ping_flood"));
  // Reading again, the server finds the ping waiting and answers it behind the queued pings.
  do {
    // Pings sent before the flood stopped may still be on their way, so they are skipped until
    // something else arrives. If nothing does, the ASSERT ends the loop.
    ev = client->Next();
    ASSERT_TRUE(ev);
  } while (ev->opcode == Opcode::kPing);
  EXPECT_EQ(ev->opcode, Opcode::kPong);
  EXPECT_EQ(ev->payload, "mine");

  // A flood ends with the link: the server notices when its pings bounce.
  Hostile({{"kind", "ping_flood"}, {"interval_ms", 5}});
  client.reset();
  second.reset();
  EXPECT_TRUE(sim->WaitForPushConnections(0, 10s));
}

TEST_F(SimHostileTest, OversizeIsOneWellFormedMessageOfTheSizeAskedInTheFramesAsked) {
  // `line` goes into SCOPED_TRACE, so a failure names the row of the table it came from.
  struct Case {
    int line;
    json body;
    std::size_t bytes;
    std::size_t frames;
  };
  // Without a size the message is 65 KiB (66560 bytes) in one frame. "kib" and "bytes" set the
  // size in their own units: 70 KiB is 71680 bytes, here split over 4 frames, and the last row
  // asks for one byte more than 2 MiB.
  const Case cases[] = {
      {__LINE__, {{"kind", "oversize"}}, 65 * 1024, 1},
      {__LINE__, {{"kind", "oversize"}, {"kib", 70}, {"fragments", 4}}, 70 * 1024, 4},
      {__LINE__, {{"kind", "oversize"}, {"bytes", 2 * 1024 * 1024 + 1}}, 2 * 1024 * 1024 + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto client = Connect();
    // Marks what had arrived before the request, so that the headers counted below belong to the
    // oversize message alone.
    const std::size_t before = client->Raw().size();
    Hostile(c.body);
    const std::string text = client->NextText();
    EXPECT_EQ(text.size(), c.bytes);
    // Size is the only unusual thing about the message: its text still decodes as a push update.
    EXPECT_FALSE(api::DecodePushFrame(text).err);
    const auto headers = FrameHeaders(std::string_view(client->Raw()).substr(before));
    // Has to be an ASSERT, because front() and back() below need at least one header.
    ASSERT_EQ(headers.size(), c.frames);
    // 0x1 is the text opcode. In a fragmented message the first frame carries it and the last one
    // has the FIN bit, so these two checks fit the single frame and the four fragments alike.
    EXPECT_EQ(headers.front().opcode, 0x1);
    EXPECT_TRUE(headers.back().fin);
  }
  EXPECT_EQ(Status(Call(*sim, "POST", "/_sim/hostile", R"({"kind": "oversize", "kib": 100000})")),
            400);
}

TEST_F(SimHostileTest, OnConnectGreetsEveryNewConnectionUntilTurnedOff) {
  // Connected before the mode is set, to show at the end that a greeting does not reach
  // connections that already exist.
  auto early = Connect();
  Hostile({{"kind", "oversize"}, {"bytes", 100000}, {"on_connect", true}});
  // Two connections, so that a greeting used up by the first one would be noticed.
  for (int i = 0; i < 2; ++i) {
    auto client = Connect();
    EXPECT_EQ(client->NextText().size(), 100000u);
  }
  Hostile({{"kind", "oversize"}, {"on", false}});
  auto calm = Connect();
  // Silence can only be shown by waiting, here 200 ms. The `early` client needs no wait of its
  // own: whatever was sent to it during the test would have arrived by now.
  EXPECT_FALSE(calm->Next(200ms));
  EXPECT_FALSE(early->Next(0ms)) << "sent to new connections only";

  // With "close", each new connection ends right after the frame.
  Hostile({{"kind", "malformed"}, {"frame", "truncated"}, {"close", true}, {"on_connect", true}});
  // The banner still comes first, as Connect() checks. After it the link closes in the middle of a
  // frame, so Next() has no message to give although bytes are left in the buffer.
  auto cut = Connect();
  EXPECT_FALSE(cut->Next());
  EXPECT_TRUE(cut->Closed());
  EXPECT_GT(cut->Buffered(), 0u) << "the frame was cut short";
  Hostile({{"clear", true}});
  // Clearing a second time is accepted too, and its answer shows that no mode is left.
  EXPECT_EQ(Hostile(json::object({{"clear", true}}))["modes"], json::object());
}

TEST_F(SimHostileTest, MalformedFramesBreakTheRuleTheyName) {
  struct Case {
    int line;
    const char* frame;
    const char* fault;  // what a client's frame reader says; nullptr: nothing yet
  };
  // The right-hand texts are the errors of the client's own frame reader, so each row shows that
  // the bytes on the wire break that very rule. "truncated" has none: an unfinished frame looks
  // like one whose rest is still to come.
  const Case cases[] = {
      {__LINE__, "bad_opcode", "frame with unknown opcode 3"},
      {__LINE__, "reserved_bits", "frame with reserved bits set"},
      {__LINE__, "masked", "masked frame from the server"},
      {__LINE__, "long_control", "control frame longer than 125 bytes"},
      {__LINE__, "fragmented_control", "fragmented control frame"},
      {__LINE__, "stray_continuation", "continuation frame without a message to continue"},
      {__LINE__, "interleaved_text", "new message before the previous one ended"},
      {__LINE__, "huge_length", "frame length with the most significant bit set"},
      {__LINE__, "truncated", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto client = Connect();
    Hostile({{"kind", "malformed"}, {"frame", c.frame}});
    // Where a fault is expected, 5 s is an upper limit. For "truncated" the silence itself is the
    // result, so it waits just 300 ms.
    EXPECT_FALSE(client->Next(c.fault != nullptr ? 5000ms : 300ms));
    EXPECT_EQ(client->Fault().Text(), c.fault != nullptr ? c.fault : "");
    EXPECT_FALSE(client->Closed()) << "the connection stays open";
  }
  EXPECT_EQ(
      Status(Call(*sim, "POST", "/_sim/hostile", R"({"kind": "malformed", "frame": "nice"})")),
      400);
}

TEST_F(SimHostileTest, InvalidUtf8IsRefusedByAReaderExceptACharacterSplitAcrossFrames) {
  struct Case {
    int line;
    const char* variant;
    bool valid;
  };
  // "split" is the one valid row: a character cut between two frames is whole again once the
  // message is joined, so UTF-8 has to be judged per message and not per frame.
  const Case cases[] = {
      {__LINE__, "bytes", false}, {__LINE__, "overlong", false}, {__LINE__, "surrogate", false},
      {__LINE__, "cut", false},   {__LINE__, "split", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto client = Connect();
    Hostile({{"kind", "invalid_utf8"}, {"variant", c.variant}});
    const std::string text = client->NextText();
    if (c.valid) {
      // The literal is in two parts because a hex escape takes in as many hex digits as follow:
      // written together, the "c" of "che" would become part of \xBC.
      EXPECT_NE(text.find("K\xC3\xBC"
                          "che"),
                std::string::npos)
          << text;
    } else {
      // An empty text alone could also mean that nothing came, so the fault is checked as well.
      EXPECT_EQ(text, "");
      EXPECT_EQ(client->Fault().Text(), "text message that is not valid UTF-8");
    }
  }
}

TEST_F(SimHostileTest, BadXmlFramesAreTheTextsAsked) {
  struct Case {
    int line;
    json body;
    // Some odd texts decode without an error: the unknown entity, the nested entities and the 5000
    // open tags are expected to pass the decoder, while the cut, non-XML and empty texts are not.
    bool parses;  // by the adapter's decoder
    std::function<void(const std::string&)> check;
  };
  // Both lambdas hold their text by value, because the returned one is kept in the table and runs
  // long after this call has ended.
  auto contains = [](std::string part) {
    return [part](const std::string& text) { EXPECT_NE(text.find(part), std::string::npos); };
  };
  const Case cases[] = {
      {__LINE__, {{"kind", "bad_xml"}}, false, contains("<volumeUpdated><volume>")},
      {__LINE__, {{"kind", "bad_xml"}, {"variant", "not_xml"}}, false, contains("volume is 3")},
      {__LINE__,
       {{"kind", "bad_xml"}, {"variant", "empty"}},
       false,
       [](const std::string& text) { EXPECT_EQ(text, ""); }},
      {__LINE__,
       {{"kind", "bad_xml"}, {"variant", "bad_entity"}},
       true,
       contains("&nosuchentity;")},
      {__LINE__, {{"kind", "bad_xml"}, {"variant", "entity_bomb"}}, true, contains("&l9;")},
      {__LINE__,
       {{"kind", "bad_xml"}, {"variant", "deep_nesting"}, {"depth", 5000}},
       true,
       [](const std::string& text) {
         std::size_t opened = 0;
         // The ++pos steps off the match just counted; otherwise find would return the same place
         // for ever.
         for (std::size_t pos = 0; (pos = text.find("<a>", pos)) != std::string::npos; ++pos) {
           ++opened;
         }
         EXPECT_EQ(opened, 5000u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto client = Connect();
    Hostile(c.body);
    // Next() and not NextText(): the "empty" variant sends a text frame without payload, which
    // must be told apart from no frame at all.
    auto ev = client->Next();
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->opcode, Opcode::kText);
    c.check(ev->payload);
    // The decoder's verdict is compared with the row, so a text that unexpectedly passes fails the
    // test too. The message is cut to 200 characters since some of these texts are long.
    EXPECT_EQ(!api::DecodePushFrame(ev->payload).err, c.parses) << ev->payload.substr(0, 200);
  }
}

TEST_F(SimHostileTest, EmptyVolumeFloodIsOneFrameOfThatManyEmptyUpdates) {
  auto client = Connect();
  Hostile({{"kind", "empty_volume_flood"}, {"count", 5000}});
  // A single read is enough, as the 5000 updates travel in one message.
  auto [frame, err] = api::DecodePushFrame(client->NextText());
  ASSERT_FALSE(err);
  EXPECT_EQ(frame.deviceId, "A81B6A536A98");
  ASSERT_EQ(frame.updates.size(), 5000u);
  for (const api::PushUpdate& update : frame.updates) {
    // ASSERT stops at the first wrong update instead of reporting up to 5000 of them.
    ASSERT_EQ(update.kind, api::PushUpdate::Kind::kEmptyVolume);
  }
}

TEST_F(SimHostileTest, TrickleSendsAFewBytesAtATimeHandshakeIncluded) {
  constexpr auto kStep = 40ms;
  Hostile({{"kind", "trickle"}, {"bytes", 16}, {"interval_ms", kStep.count()}});
  // Taken before the client connects, because the handshake answer is slowed down as well and its
  // pauses count.
  const auto started = Clock::now();
  WsClient slow(sim->PushPort());
  ASSERT_TRUE(slow.Upgraded());
  std::string got;
  int reads = 0;
  // The raw bytes are compared with the encoded banner frame, since a client that returns whole
  // messages would hide how they were cut up.
  const std::string expected = push::EncodeFrame(Opcode::kText, sim::kBanner);
  while (got.size() < expected.size()) {
    auto bytes = slow.RecvSome(5s);
    ASSERT_TRUE(bytes);
    got += *bytes;
    ++reads;
  }
  EXPECT_EQ(got, expected);
  // The answer (over 128 bytes) and the banner: at least 14 steps of 16 bytes, so 13 pauses.
  EXPECT_GE(Clock::now() - started, 13 * kStep);
  EXPECT_GE(reads, 2) << "the banner came in one piece";

  Hostile({{"kind", "trickle"}, {"on", false}});
  auto quick = Connect();
  // At 16 bytes per 40 ms these 4000 bytes would need 250 steps, about 10 s.
  sim->SendPushText(std::string(4000, 'q'));
  EXPECT_EQ(quick->NextText().size(), 4000u);
}

TEST_F(SimHostileTest, DropEndsEveryConnectionOrderlyOrWithAReset) {
  for (bool rst : {false, true}) {
    SCOPED_TRACE(rst);
    auto client = Connect();
    // The drop is sent only once the simulator counts the connection, so that there is one to end.
    ASSERT_TRUE(sim->WaitForPushConnections(1, 5s));
    Hostile({{"kind", "drop"}, {"rst", rst}});
    EXPECT_FALSE(client->Next());
    EXPECT_TRUE(client->Closed());
    // Both ways close the link; what differs is whether the client saw a reset or an orderly end.
    EXPECT_EQ(client->Reset(), rst);
    // Back at 0 before the next round, so that its wait for 1 means the new client and not this
    // one.
    EXPECT_TRUE(sim->WaitForPushConnections(0, 5s));
  }
}

TEST_F(SimHostileTest, OtherDeviceAnswersCarryAnotherSpeakersIdWhereAsked) {
  auto client = Connect();
  // Cuts the id out of the XML: the 10 characters of deviceID=" are skipped and the text runs up
  // to the next quote.
  auto id = [this](const std::string& path) {
    const std::string body = Body(Call(*sim, "GET", path));
    const auto at = body.find("deviceID=\"") + 10;
    return body.substr(at, body.find('"', at) - at);
  };
  // Without further fields the foreign id shows up in /now_playing and /volume, while /info and
  // the push channel keep the speaker's own.
  Hostile({{"kind", "other_device"}});
  EXPECT_EQ(id("/now_playing"), "OTHER0000001");
  EXPECT_EQ(id("/volume"), "OTHER0000001");
  EXPECT_EQ(id("/info"), "A81B6A536A98");
  sim->SetVolume(44);
  EXPECT_EQ(api::DecodePushFrame(client->NextText()).value.deviceId, "A81B6A536A98");

  // A second request replaces the first instead of adding to it: with "paths" naming /info alone,
  // /volume is back to its own id. "push" extends the foreign id to push frames.
  Hostile({{"kind", "other_device"},
           {"device_id", "B00000000002"},
           {"paths", {"/info"}},
           {"push", true}});
  EXPECT_EQ(id("/info"), "B00000000002");
  EXPECT_EQ(id("/volume"), "A81B6A536A98");
  sim->SetVolume(45);
  const std::string frame = client->NextText();
  EXPECT_EQ(api::DecodePushFrame(frame).value.deviceId, "B00000000002") << frame;
  // At least 3 by now: /now_playing and /volume in the first round, /info in the second.
  EXPECT_GE(Hostile({{"kind", "other_device"}, {"on", false}})["other_device_answers"], 3);
  EXPECT_EQ(id("/info"), "A81B6A536A98");
}

TEST_F(SimHostileTest, HttpHangAcceptsButAnswersOnlyAfterItsTimeOrWhenTurnedOff) {
  // The hang's time runs from the control request on.
  const auto sent = Clock::now();
  Hostile({{"kind", "http_hang"}, {"ms", 400}});
  // Runs on a thread of its own, as the call blocks until the simulator answers.
  auto timed = std::async(std::launch::async, [this] { return Call(*sim, "GET", "/volume"); });
  ASSERT_TRUE(sim->WaitForRequests(1, 10s)) << "accepted and read";
  EXPECT_EQ(Status(Call(*sim, "GET", "/_sim/state")), 200) << "control answers meanwhile";
  ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Status(timed.get()), 200);
  EXPECT_GE(Clock::now() - sent, 400ms);

  // Without "ms" the hang has no end of its own; the 300 ms below show that the request is still
  // held.
  Hostile({{"kind", "http_hang"}});
  auto held = std::async(std::launch::async, [this] { return Call(*sim, "GET", "/info"); });
  ASSERT_TRUE(sim->WaitForRequests(2, 10s));
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
  // The answer counts the one request that was held when the mode was turned off. It is then let
  // go and gets a normal 200, and the count read afterwards is 0.
  EXPECT_EQ(Hostile({{"kind", "http_hang"}, {"on", false}})["hung"], 1);
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Status(held.get()), 200);
  EXPECT_EQ(json::parse(Body(Call(*sim, "GET", "/_sim/hostile")))["hung"], 0);
}

TEST_F(SimHostileTest, HungRequestsPastTheBudgetAreAnswered503OnceLogged) {
  testsupport::LogCapture logs;
  // Takes the place of the simulator from SetUp, with room for two held requests.
  Start({.maxHung = 2});
  Hostile({{"kind", "http_hang"}});
  std::vector<std::future<httplib::Result>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [this] { return Call(*sim, "GET", "/info"); }));
  }
  // Both requests must be in before the next calls, or one of those could take a free place and
  // hang instead of getting its 503.
  ASSERT_TRUE(sim->WaitForRequests(2, 10s));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Status(Call(*sim, "GET", "/volume")), 503);
  }
  const json state = Hostile({{"kind", "http_hang"}, {"on", false}});
  // Two requests were turned away and both are counted, but the log check at the end expects a
  // single warning for them.
  EXPECT_EQ(state["hang_overflow"], 2);
  for (auto& f : held) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(Status(f.get()), 200);
  }
  EXPECT_EQ(logs.CountStartingWith(spdlog::level::warn, "speaker-sim: 2 requests hung already"), 1);
}

TEST_F(SimHostileTest, BadBodiesAreRefused) {
  // Among these, 126 is one byte more than a control frame may carry, and "[1]" is valid JSON but
  // not an object.
  for (const char* body : {R"({"kind": "nonsense"})", R"({})", R"({"kind": 3})",
                           R"({"kind": "ping_flood", "payload_bytes": 126})", "[1]"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Status(Call(*sim, "POST", "/_sim/hostile", body)), 400);
  }
  // Push is left off here. A kind that acts on push connections is then refused, while
  // "other_device" is accepted because it also changes HTTP answers. Hostile() is called directly,
  // so the result is its Error and not an HTTP status.
  SpeakerSim quiet(SpeakerSimOptions{.controlEndpoints = true});
  ASSERT_FALSE(quiet.Start());
  EXPECT_EQ(quiet.Hostile(R"({"kind": "drop"})").Text(), "the push channel is off");
  EXPECT_FALSE(quiet.Hostile(R"({"kind": "other_device"})"));
}

// Two simulators on the same ports of two loopback addresses.
class SimSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<SpeakerSim>(
        SpeakerSimOptions{.deviceId = "AAAAAAAAAAA1", .controlEndpoints = true, .push = true});
    ASSERT_FALSE(a->Start());
    // Uses the ports `a` was given, because a swap changes addresses only: each simulator must
    // find the same two ports on the other's address.
    b = std::make_unique<SpeakerSim>(SpeakerSimOptions{.address = "127.0.0.2",
                                                       .port = a->Port(),
                                                       .deviceId = "BBBBBBBBBBB2",
                                                       .controlEndpoints = true,
                                                       .push = true,
                                                       .pushPort = a->PushPort()});
    // Another program may hold these ports on the second address, which says nothing about the
    // simulator, so the test is skipped and not failed.
    if (b->Start()) {
      GTEST_SKIP() << "127.0.0.2 ports taken";
    }
  }

  // Tells who serves at `address`. Both simulators use the same port, so the one from `a` fits
  // either of them. An empty string means that nobody answered.
  std::string InfoId(const std::string& address) {
    auto res = Call(*a, "GET", "/info", "", address);
    if (!res) {
      return "";
    }
    const auto at = res->body.find("deviceID=\"") + 10;
    return res->body.substr(at, res->body.find('"', at) - at);
  }

  std::unique_ptr<SpeakerSim> a;
  std::unique_ptr<SpeakerSim> b;
};

TEST_F(SimSwapTest, TwoSimulatorsSwapAddressesKeepingTheirStateAndPushChannels) {
  a->SetVolume(11);
  WsClient before(a->PushPort(), "gabbo", "127.0.0.1");
  ASSERT_EQ(before.NextText(), sim::kBanner);

  // The moves must overlap: each needs the address the other still holds, so run one after the
  // other, the first would wait in vain until its 10 s were over.
  auto movedA = std::async(std::launch::async, [this] { return a->MoveTo("127.0.0.2", 10s); });
  auto movedB = std::async(std::launch::async, [this] { return b->MoveTo("127.0.0.1", 10s); });
  ASSERT_FALSE(movedA.get());
  ASSERT_FALSE(movedB.get());
  EXPECT_EQ(a->Address(), "127.0.0.2");
  EXPECT_EQ(InfoId("127.0.0.1"), "BBBBBBBBBBB2");
  EXPECT_EQ(InfoId("127.0.0.2"), "AAAAAAAAAAA1");
  EXPECT_NE(Body(Call(*a, "GET", "/info", "", "127.0.0.2")).find("<ipAddress>127.0.0.2<"),
            std::string::npos);
  // The volume set before the move is still there: the state belongs to the simulator and not to
  // the address.
  EXPECT_EQ(a->Volume(), 11);
  // The old push connection ended; the one made now reaches the other speaker.
  EXPECT_FALSE(before.Next());
  EXPECT_TRUE(before.Closed());
  WsClient after(a->PushPort(), "gabbo", "127.0.0.1");
  ASSERT_EQ(after.NextText(), sim::kBanner);
  // Waits until `b` knows the new connection, since a volume change made earlier might not be
  // pushed to it.
  ASSERT_TRUE(b->WaitForPushConnections(1, 5s));
  b->SetVolume(22);
  EXPECT_EQ(api::DecodePushFrame(after.NextText()).value.deviceId, "BBBBBBBBBBB2");

  // And back through the control endpoint, as lab.py does it.
  ASSERT_EQ(Status(Call(*a, "POST", "/_sim/address", R"({"address": "127.0.0.1"})", "127.0.0.2")),
            202);
  ASSERT_EQ(Status(Call(*b, "POST", "/_sim/address", R"({"address": "127.0.0.2"})", "127.0.0.1")),
            202);
  // A 202 says only that the move was accepted, so the ids are polled until both are right or 10 s
  // have passed. While an address is unserved its id is empty, which counts as not there yet.
  const auto deadline = Clock::now() + 10s;
  while ((InfoId("127.0.0.1") != "AAAAAAAAAAA1" || InfoId("127.0.0.2") != "BBBBBBBBBBB2") &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Checked again after the loop, so that running out of time shows up as a failure with the ids
  // found.
  EXPECT_EQ(InfoId("127.0.0.1"), "AAAAAAAAAAA1");
  EXPECT_EQ(InfoId("127.0.0.2"), "BBBBBBBBBBB2");
}

TEST_F(SimSwapTest, AMoveToATakenAddressFailsInTimeAndServesNowhereUntilMovedAgain) {
  const quonkit::Error err = a->MoveTo("127.0.0.2", 200ms);
  EXPECT_TRUE(err);
  // The failed move does not put `a` back: its old address stays silent, and the object can still
  // be moved there later.
  EXPECT_EQ(InfoId("127.0.0.1"), "");
  EXPECT_EQ(InfoId("127.0.0.2"), "BBBBBBBBBBB2");
  ASSERT_FALSE(a->MoveTo("127.0.0.1", 10s));
  EXPECT_EQ(InfoId("127.0.0.1"), "AAAAAAAAAAA1");
}

}  // namespace
}  // namespace vexo::tools
