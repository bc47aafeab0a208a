/*
 * Tests the simulated speaker over real loopback HTTP and through its own setters and getters. The
 * fixture starts a simulator before a test body runs, and its helpers reduce an HTTP exchange to a
 * status and a body, which tests compare as text or parse with pugixml. A typical test arranges
 * state with a setter, sends a request, and reads the effect back through a getter or a second
 * request. Tests of held answers send from a second thread and use WaitForRequests to learn that
 * the request has arrived. The last test instead runs the built executable as a child process.
 */
#include "tools/speaker-sim/speaker_sim.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexo::tools {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Some tests compare whole bodies byte for byte, so the blank before the closing mark matters.
constexpr const char* kDecl = R"(<?xml version="1.0" encoding="UTF-8" ?>)";

// Flattens the HTTP library's result so a test can compare the status without checking for a
// missing answer first. A failed exchange gives status 0 and an empty body, which matches none of
// the expected statuses.
struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

class SpeakerSimTest : public ::testing::Test {
 protected:
  // Tests that need other options call StartSim again, which replaces this default simulator. A
  // fatal failure here makes GoogleTest skip the test body.
  void SetUp() override { StartSim({}); }

  // Returns void because the ASSERT macros leave the function with a plain return. When a test
  // body calls this directly, such a failure ends only StartSim, not the test.
  void StartSim(SpeakerSimOptions options) {
    // The new simulator is constructed first, then the assignment destroys the old one, and only
    // then does Start run. State, recorded requests and armed faults of the old one are gone after
    // this line.
    sim = std::make_unique<SpeakerSim>(std::move(options));
    // Start returns something that converts to true on failure, so a false value means the
    // simulator is running.
    ASSERT_FALSE(sim->Start()) << "start failed";
    ASSERT_GT(sim->Port(), 0);
  }

  // Builds a new client on each call, so helper calls share no connection and a second thread can
  // send while the first keeps working.
  httplib::Client Client() {
    httplib::Client cli(sim->Address(), sim->Port());
    // Bounds how long a request to a hanging simulator can block, and with it the threads that
    // wait for that request.
    cli.set_read_timeout(10s);
    return cli;
  }

  Reply Get(const std::string& path) {
    auto res = Client().Get(path);
    return res ? Reply{res->status, res->body} : Reply{};
  }

  Reply Post(const std::string& path, const std::string& body,
             const std::string& contentType = "application/xml") {
    auto res = Client().Post(path, body, contentType);
    return res ? Reply{res->status, res->body} : Reply{};
  }

  // The name, state and sender go into the XML without escaping, so they must hold no markup
  // characters. Tests of broken or incomplete key documents call Post with their own body instead.
  Reply Key(const std::string& name, const std::string& state = "press",
            const std::string& sender = "Gabbo") {
    return Post("/key",
                "<key state=\"" + state + "\" sender=\"" + sender + "\">" + name + "</key>");
  }

  // The HTTP client always sends a Content-Type with a body, so this one writes the request
  // itself. Returns the whole answer.
  std::string PostWithoutContentType(const std::string& path, const std::string& body) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(sim->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // If the connection fails, the answer stays empty and the caller's check of the status line
    // fails.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // Content-Length tells the server where the body ends. Connection: close makes it hang up
      // after answering, which the read loop below needs, since it stops only at end of stream or
      // on an error.
      const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
      char buf[4096];
      ssize_t n = 0;
      while ((n = read(fd, buf, sizeof(buf))) > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    close(fd);
    return answer;
  }

  // The text of `element` under the root of the "/now_playing" answer.
  std::string NowPlayingField(const std::string& element) {
    Reply r = Get("/now_playing");
    pugi::xml_document doc;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(doc.load_string(r.body.c_str())) << r.body;
    // The source is an attribute of the root element, while the other fields read here are child
    // elements.
    if (element == "source") {
      return doc.child("nowPlaying").attribute("source").value();
    }
    // A missing element also yields an empty string, so callers cannot tell absent from empty. The
    // invalid source test counts on this for playStatus.
    return doc.child("nowPlaying").child_value(element.c_str());
  }

  // Null after a test resets it. Lambdas on other threads reach it through the fixture, so it must
  // not be replaced while one of them may still use it.
  std::unique_ptr<SpeakerSim> sim;
};

TEST_F(SpeakerSimTest, InfoDescribesTheSpeakerAtItsReportedAddress) {
  // Changes only the address that the document reports. The request below still connects through
  // Address().
  sim->SetNetworkIp("192.168.42.17");
  Reply r = Get("/info");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, StartsWith(kDecl));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.body.c_str()));
  pugi::xml_node info = doc.document_element();
  EXPECT_STREQ(info.name(), "info");
  EXPECT_STREQ(info.attribute("deviceID").value(), "A81B6A536A98");
  EXPECT_STREQ(info.child_value("name"), "Kitchen");
  EXPECT_STREQ(info.child_value("type"), "SoundTouch 10");
  auto components = info.child("components").children("component");
  EXPECT_EQ(std::distance(components.begin(), components.end()), 2);
  auto nets = info.children("networkInfo");
  // Fatal, because the lines below dereference the first element of this range.
  ASSERT_EQ(std::distance(nets.begin(), nets.end()), 2);
  EXPECT_STREQ(nets.begin()->attribute("type").value(), "SCM");
  EXPECT_STREQ(nets.begin()->child_value("ipAddress"), "192.168.42.17");
  EXPECT_STREQ(nets.begin()->child_value("macAddress"), "A81B6A536A98");
  // Only the presence of these elements is required; an empty one passes.
  for (const char* element : {"margeAccountUUID", "margeURL", "moduleType", "variant",
                              "variantMode", "countryCode", "regionCode"}) {
    SCOPED_TRACE(element);
    EXPECT_TRUE(info.child(element)) << r.body;
  }
}

TEST_F(SpeakerSimTest, InfoReportsTheBindAddressAndGivenIdentity) {
  // Designated initializers must follow the order in which the options struct declares its
  // members. The ampersand checks that a name with a special XML character reads back unchanged
  // after parsing.
  StartSim({.deviceId = "0200DEADBEEF", .name = "Den & Bath", .mac = "0A0B0C0D0E0F"});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(Get("/info").body.c_str()));
  pugi::xml_node info = doc.child("info");
  EXPECT_STREQ(info.attribute("deviceID").value(), "0200DEADBEEF");
  EXPECT_STREQ(info.child_value("name"), "Den & Bath");
  EXPECT_STREQ(info.child("networkInfo").child_value("macAddress"), "0A0B0C0D0E0F");
  // With no SetNetworkIp call, the reported address falls back to the one the simulator is bound
  // to.
  EXPECT_STREQ(info.child("networkInfo").child_value("ipAddress"), "127.0.0.1");
}

TEST_F(SpeakerSimTest, NowPlayingInStandbyHasOnlyTheStandbyContentItem) {
  sim->SetStandby(true);
  Reply r = Get("/now_playing");
  EXPECT_EQ(r.status, 200);
  // Comparing the whole body proves that nothing else is sent in standby; looking up single
  // elements would miss a leftover track or play status.
  EXPECT_EQ(r.body, std::string(kDecl) +
                        R"(<nowPlaying deviceID="A81B6A536A98" source="STANDBY">)"
                        R"(<ContentItem source="STANDBY" isPresetable="false" /></nowPlaying>)");
}

TEST_F(SpeakerSimTest, NowPlayingWhilePlayingCarriesTrackAndModes) {
  sim->SetShuffle(true);
  sim->SetRepeat("REPEAT_ALL");
  // Indexes count from zero. The key tests step back from 0 to 3, so this is the fourth and last
  // track.
  sim->SetTrackIndex(3);
  Reply r = Get("/now_playing");
  ASSERT_EQ(r.status, 200);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.body.c_str())) << r.body;
  pugi::xml_node np = doc.child("nowPlaying");
  EXPECT_STREQ(np.attribute("source").value(), "SPOTIFY");
  EXPECT_STREQ(np.child("ContentItem").attribute("source").value(), "SPOTIFY");
  EXPECT_STREQ(np.child_value("track"), "Slow Orbit");
  EXPECT_STREQ(np.child_value("artist"), "Kites & Keys");  // sent escaped
  EXPECT_STREQ(np.child_value("album"), "Weather Patterns");
  EXPECT_STREQ(np.child_value("playStatus"), "PLAY_STATE");
  EXPECT_STREQ(np.child_value("shuffleSetting"), "SHUFFLE_ON");
  EXPECT_STREQ(np.child_value("repeatSetting"), "REPEAT_ALL");
  EXPECT_STRNE(np.child("time").attribute("total").value(), "");
  EXPECT_STREQ(np.child("art").attribute("artImageStatus").value(), "IMAGE_PRESENT");
  EXPECT_STREQ(np.child("seekSupported").attribute("value").value(), "true");
  EXPECT_TRUE(np.child("skipEnabled"));
  EXPECT_TRUE(np.child("skipPreviousEnabled"));
  EXPECT_STRNE(np.child_value("streamType"), "");
  EXPECT_STRNE(np.child_value("trackID"), "");

  sim->SetSource("LOCAL_INTERNET_RADIO");
  EXPECT_EQ(NowPlayingField("source"), "LOCAL_INTERNET_RADIO");
  EXPECT_EQ(NowPlayingField("stationName"), "Radio Lumen");
}

TEST_F(SpeakerSimTest, PowerPressTogglesStandbyAndReleaseIsIgnored) {
  // Starts paused so that PLAY_STATE at the end proves that waking set it, rather than that it
  // survived standby.
  sim->SetPlayStatus("PAUSE_STATE");
  const std::string ok = std::string(kDecl) + "<status>/key</status>";
  Reply r = Key("POWER");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ok);
  EXPECT_TRUE(sim->Standby());
  EXPECT_EQ(NowPlayingField("source"), "STANDBY");

  // A full key stroke is a press and a release. If the release toggled too, the pair would cancel
  // out and the speaker would be awake again here.
  EXPECT_EQ(Key("POWER", "release").status, 200);
  EXPECT_TRUE(sim->Standby());

  // Waking resumes playback.
  EXPECT_EQ(Key("POWER").status, 200);
  EXPECT_FALSE(sim->Standby());
  EXPECT_EQ(NowPlayingField("source"), "SPOTIFY");
  EXPECT_EQ(NowPlayingField("playStatus"), "PLAY_STATE");
}

TEST_F(SpeakerSimTest, PowerCycleRecoversFromAnInvalidSource) {
  sim->SetSource("INVALID_SOURCE");
  EXPECT_EQ(NowPlayingField("source"), "INVALID_SOURCE");
  // No play status is served for an invalid source, so the lookup gives an empty string.
  EXPECT_EQ(NowPlayingField("playStatus"), "");
  // Recovery takes two presses: the first moves from the invalid source to standby, the second
  // wakes the speaker with a usable source.
  ASSERT_EQ(Key("POWER").status, 200);
  EXPECT_EQ(NowPlayingField("source"), "STANDBY");
  ASSERT_EQ(Key("POWER").status, 200);
  EXPECT_EQ(NowPlayingField("source"), "SPOTIFY");
}

TEST_F(SpeakerSimTest, KeysChangePlaybackTrackMuteAndModes) {
  struct Case {
    // Passed to SCOPED_TRACE, so a failure names the table row it came from.
    int line;
    bool standby;
    // Sent in order. A "release:" prefix sends the key as a release instead of a press.
    std::vector<std::string> keys;
    std::string playStatus;
    int track;
    bool muted;
    bool shuffle;
    std::string repeat;
  };
  // Rows start from track 0, playing, unmuted, with shuffle and repeat off. For example, PAUSE
  // then NEXT_TRACK expects PAUSE_STATE and track 1, since skipping does not resume playback, and
  // two NEXT_TRACK with one PREV_TRACK end at 0 + 2 - 1 = 1.
  const Case cases[] = {
      {__LINE__, false, {"PLAY_PAUSE"}, "PAUSE_STATE", 0, false, false, "REPEAT_OFF"},
      {__LINE__, false, {"PLAY_PAUSE", "PLAY_PAUSE"}, "PLAY_STATE", 0, false, false, "REPEAT_OFF"},
      {__LINE__, false, {"PAUSE", "PLAY"}, "PLAY_STATE", 0, false, false, "REPEAT_OFF"},
      {__LINE__, false, {"STOP", "PLAY_PAUSE"}, "PLAY_STATE", 0, false, false, "REPEAT_OFF"},
      {__LINE__, false, {"PAUSE", "NEXT_TRACK"}, "PAUSE_STATE", 1, false, false, "REPEAT_OFF"},
      {__LINE__,
       false,
       {"NEXT_TRACK", "NEXT_TRACK", "PREV_TRACK"},
       "PLAY_STATE",
       1,
       false,
       false,
       "REPEAT_OFF"},
      // The track list wraps at both ends.
      {__LINE__, false, {"PREV_TRACK"}, "PLAY_STATE", 3, false, false, "REPEAT_OFF"},
      {__LINE__,
       false,
       {"NEXT_TRACK", "NEXT_TRACK", "NEXT_TRACK", "NEXT_TRACK"},
       "PLAY_STATE",
       0,
       false,
       false,
       "REPEAT_OFF"},
      {__LINE__, false, {"MUTE"}, "PLAY_STATE", 0, true, false, "REPEAT_OFF"},
      {__LINE__, false, {"MUTE", "MUTE"}, "PLAY_STATE", 0, false, false, "REPEAT_OFF"},
      {__LINE__, false, {"SHUFFLE_ON", "REPEAT_ONE"}, "PLAY_STATE", 0, false, true, "REPEAT_ONE"},
      {__LINE__,
       false,
       {"SHUFFLE_ON", "SHUFFLE_OFF", "REPEAT_OFF", "REPEAT_ALL"},
       "PLAY_STATE",
       0,
       false,
       false,
       "REPEAT_ALL"},
      // Releases are accepted and do nothing.
      {__LINE__,
       false,
       {"release:MUTE", "release:NEXT_TRACK"},
       "PLAY_STATE",
       0,
       false,
       false,
       "REPEAT_OFF"},
      // In standby every key but POWER is accepted and does nothing.
      {__LINE__,
       true,
       {"PLAY_PAUSE", "NEXT_TRACK", "MUTE", "SHUFFLE_ON", "REPEAT_ALL"},
       "PLAY_STATE",
       0,
       false,
       false,
       "REPEAT_OFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Restarts for each row, because keys leave lasting state: the row with a single MUTE would
    // otherwise hand a muted speaker to the next one.
    StartSim({});
    sim->SetStandby(c.standby);
    for (const std::string& key : c.keys) {
      const bool release = key.starts_with("release:");
      // The prefix "release:" is eight characters long, so "release:MUTE" becomes "MUTE".
      Reply r = release ? Key(key.substr(8), "release") : Key(key);
      EXPECT_EQ(r.status, 200) << key << ": " << r.body;
    }
    EXPECT_EQ(sim->PlayStatus(), c.playStatus);
    EXPECT_EQ(sim->TrackIndex(), c.track);
    EXPECT_EQ(sim->Muted(), c.muted);
    EXPECT_EQ(sim->Shuffle(), c.shuffle);
    EXPECT_EQ(sim->Repeat(), c.repeat);
    // In standby the served document has neither play status nor track, so only the getters are
    // compared. They still show PLAY_STATE and track 0 underneath.
    if (!c.standby) {
      EXPECT_EQ(NowPlayingField("playStatus"), c.playStatus);
      EXPECT_EQ(NowPlayingField("track"), sim->TrackName());
    }
  }
}

TEST_F(SpeakerSimTest, RefusedKeysAnswerAnErrorsDocumentAndChangeNothing) {
  struct Case {
    int line;
    std::string body;
    std::string errorName;
  };
  // Key names are case-sensitive: "stop" is refused although STOP is accepted elsewhere. A missing
  // sender counts as a wrong one, while an unknown state, an unclosed element and an empty body
  // are reported as XML errors.
  const Case cases[] = {
      {__LINE__, R"(<key state="press" sender="Gabbo">stop</key>)", "UNKNOWN_KEY"},
      {__LINE__, R"(<key state="press" sender="Gabbo">VOLUME_SOMETHING</key>)", "UNKNOWN_KEY"},
      {__LINE__, R"(<key state="press" sender="Other">MUTE</key>)", "INVALID_SENDER"},
      {__LINE__, R"(<key state="press">MUTE</key>)", "INVALID_SENDER"},
      {__LINE__, R"(<key state="hold" sender="Gabbo">MUTE</key>)", "CLIENT_XML_ERROR"},
      {__LINE__, R"(<key state="press" sender="Gabbo">MUTE)", "CLIENT_XML_ERROR"},
      {__LINE__, "", "CLIENT_XML_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Reply r = Post("/key", c.body);
    EXPECT_EQ(r.status, 500);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(r.body.c_str())) << r.body;
    pugi::xml_node errors = doc.child("errors");
    EXPECT_STREQ(errors.attribute("deviceID").value(), "A81B6A536A98");
    EXPECT_EQ(errors.child("error").attribute("name").value(), c.errorName);
    EXPECT_STRNE(errors.child("error").attribute("value").value(), "");
    EXPECT_STREQ(errors.child("error").attribute("severity").value(), "Unknown");
    // Several rows carry a valid MUTE with one thing wrong around it, so a key that took effect
    // despite the error would show here.
    EXPECT_FALSE(sim->Muted());
  }
  // The loop asks only for a non-empty error value. This posts the first row again to pin the
  // number that goes with UNKNOWN_KEY.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(Post("/key", cases[0].body).body.c_str()));
  EXPECT_STREQ(doc.child("errors").child("error").attribute("value").value(), "1005");
}

TEST_F(SpeakerSimTest, PostedVolumeIsClampedAndReadBack) {
  struct Case {
    int line;
    std::string body;
    int status;
    int volume;
  };
  // Whole numbers out of range are clamped, so 150 becomes 100 and -5 becomes 0. Text that is not
  // a whole number is refused, so 3.5 is an error and not 3.
  const Case cases[] = {
      {__LINE__, "<volume>35</volume>", 200, 35},
      {__LINE__, "<volume>0</volume>", 200, 0},
      {__LINE__, "<volume>150</volume>", 200, 100},
      {__LINE__, "<volume>-5</volume>", 200, 0},
      {__LINE__, "<volume>abc</volume>", 500, 30},
      {__LINE__, "<volume>3.5</volume>", 500, 30},
      {__LINE__, "<volume></volume>", 500, 30},
      {__LINE__, "<level>20</level>", 500, 30},
      {__LINE__, "20", 500, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Puts the volume at 30 before each row. Refused rows expect 30 afterwards, and no accepted
    // row does, so an unwanted change cannot go unnoticed.
    sim->SetVolume(30);
    Reply r = Post("/volume", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, std::string(kDecl) + "<status>/volume</status>");
    } else {
      EXPECT_THAT(r.body, HasSubstr("<errors deviceID=\"A81B6A536A98\">"));
    }
    EXPECT_EQ(sim->Volume(), c.volume);
  }
  // Muting is reported separately and leaves both volume figures at 42.
  sim->SetVolume(42);
  sim->SetMuted(true);
  EXPECT_EQ(Get("/volume").body, std::string(kDecl) +
                                     R"(<volume deviceID="A81B6A536A98"><targetvolume>42</)"
                                     R"(targetvolume><actualvolume>42</actualvolume>)"
                                     R"(<muteenabled>true</muteenabled></volume>)");
}

TEST_F(SpeakerSimTest, RecordsEveryRequestWithLowerCasedHeaders) {
  EXPECT_EQ(Key("MUTE").status, 200);
  EXPECT_THAT(PostWithoutContentType("/key", R"(<key state="release" sender="Gabbo">POWER</key>)"),
              StartsWith("HTTP/1.1 200 "));
  // Requests that end in 404 are recorded as well, whether the path is unknown or, as in the next
  // line, the method does not fit the path.
  EXPECT_EQ(Get("/nowhere").status, 404);
  EXPECT_EQ(Post("/info", "").status, 404);

  std::vector<SimRequest> reqs = sim->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/key");
  EXPECT_EQ(reqs[0].body, R"(<key state="press" sender="Gabbo">MUTE</key>)");
  // Fatal, because the next line dereferences the result of find without checking it.
  ASSERT_TRUE(reqs[0].headers.contains("content-type"));
  EXPECT_EQ(reqs[0].headers.find("content-type")->second, "application/xml");
  // The hand-written request had no such header, so the record must not show a made-up default.
  // The next check likewise rules out an entry that the client did not send.
  EXPECT_FALSE(reqs[1].headers.contains("content-type"));
  EXPECT_FALSE(reqs[1].headers.contains("remote_addr"));
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].path, "/nowhere");

  sim->ClearRequests();
  EXPECT_TRUE(sim->Requests().empty());
}

TEST_F(SpeakerSimTest, FailNextFailsThatPathOnlyAndWithoutEffect) {
  // Arms two failures for "/key" alone. The read of "/volume" succeeds and uses up neither, so
  // both are left for the loop.
  sim->FailNext("/key", 503, 2);
  EXPECT_EQ(Get("/volume").status, 200);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Reply r = Key("MUTE");
    EXPECT_EQ(r.status, 503);
    EXPECT_THAT(r.body, HasSubstr("<errors deviceID="));
  }
  EXPECT_FALSE(sim->Muted());
  EXPECT_EQ(Key("MUTE").status, 200);
  EXPECT_TRUE(sim->Muted());
}

TEST_F(SpeakerSimTest, StopStateReadsCoverTheNextPlayingReadsOnly) {
  // The count of two is spent only by reads made while playing. The standby read below leaves it
  // at two, the next two reads report STOP_STATE, and the third is back to PLAY_STATE.
  sim->StopStateReads(2);
  sim->SetStandby(true);
  EXPECT_EQ(NowPlayingField("source"), "STANDBY");  // does not use one up
  sim->SetStandby(false);
  EXPECT_EQ(NowPlayingField("playStatus"), "STOP_STATE");
  EXPECT_EQ(NowPlayingField("playStatus"), "STOP_STATE");
  EXPECT_EQ(NowPlayingField("playStatus"), "PLAY_STATE");
  EXPECT_EQ(sim->PlayStatus(), "PLAY_STATE");
}

TEST_F(SpeakerSimTest, RawAnswersAreServedOnceInOrder) {
  // Raw answers queue up per path. The two for "/now_playing" are used in the order they were set,
  // while the one for "/key" waits until a key is posted. Status and body are independent, so
  // well-formed XML can come with a 500.
  sim->SetRawAnswer("/now_playing", 500, "<nowPlaying source=\"X\"><track>T</track></nowPlaying>");
  sim->SetRawAnswer("/now_playing", 200, "not xml");
  sim->SetRawAnswer("/key", 200, "<errors><error value=\"1\" /></errors>");
  Reply first = Get("/now_playing");
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "<nowPlaying source=\"X\"><track>T</track></nowPlaying>");
  Reply second = Get("/now_playing");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "not xml");
  // With the queue for this path empty, the normal document is served again.
  EXPECT_EQ(NowPlayingField("source"), "SPOTIFY");
  // A raw answer replaces the key's effect.
  EXPECT_EQ(Key("MUTE").status, 200);
  EXPECT_FALSE(sim->Muted());
}

TEST_F(SpeakerSimTest, MalformedAnswersDoNotParseUntilCleared) {
  for (const char* path : {"/info", "/now_playing", "/volume"}) {
    SCOPED_TRACE(path);
    sim->SetMalformed(path, true);
    Reply r = Get(path);
    // The status stays 200, so a client can notice the damage only by parsing the body.
    EXPECT_EQ(r.status, 200);
    pugi::xml_document doc;
    EXPECT_FALSE(doc.load_string(r.body.c_str())) << r.body;
    // The setting belongs to one path and lasts until it is cleared; unlike a raw answer, it is
    // not used up by a read.
    sim->SetMalformed(path, false);
    EXPECT_TRUE(doc.load_string(Get(path).body.c_str()));
  }
}

TEST_F(SpeakerSimTest, HangHoldsAnswersUntilCleared) {
  sim->SetHang(true);
  // The launch policy forces a real second thread; a deferred task would not send anything until
  // get(). If an assertion below fails, the future's destructor waits for the request, which the
  // client's read timeout bounds.
  auto pending = std::async(std::launch::async, [this] { return Get("/volume"); });
  // A request is recorded on arrival, before it is answered. Without this wait, the timeout
  // expected below could merely mean that the request had not been sent yet.
  ASSERT_TRUE(sim->WaitForRequests(1, 10s));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  sim->SetHang(false);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().status, 200);
}

TEST_F(SpeakerSimTest, StoppingReleasesHungAndDelayedRequests) {
  struct Case {
    int line;
    bool hang;
    std::chrono::milliseconds delay;
  };
  // A delay of 600 s is far beyond the 10 s waits below, so a stop within that limit must have cut
  // it short.
  const Case cases[] = {
      {__LINE__, true, 0ms},
      {__LINE__, false, 600s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Needed in each round, since the previous one left the pointer null.
    StartSim({});
    sim->SetHang(c.hang);
    sim->SetDelay(c.delay);
    // The client is made here: TSan cannot see that the request's arrival (through the
    // kernel) orders the other thread's use of `sim` before the reset below.
    auto pending = std::async(std::launch::async,
                              [cli = Client()]() mutable { return cli.Get("/now_playing"); });
    ASSERT_TRUE(sim->WaitForRequests(1, 10s));
    // Destroys the simulator on another thread, so that a stop taking longer than 10 s is recorded
    // as a failure by the timed wait.
    auto stopped = std::async(std::launch::async, [this] { sim.reset(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto res = pending.get();
    // Either a dropped connection or an error status is fine. A 200 would mean that the held
    // request was answered as usual.
    EXPECT_TRUE(!res || res->status != 200);
  }
}

TEST_F(SpeakerSimTest, WaitForRequestsTimesOutWhenNothingArrives) {
  EXPECT_FALSE(sim->WaitForRequests(1, 20ms));
  EXPECT_EQ(Get("/info").status, 200);
  // Counts requests already recorded, not only new ones, and checks before waiting, so a zero
  // timeout succeeds here.
  EXPECT_TRUE(sim->WaitForRequests(1, 0ms));
}

TEST_F(SpeakerSimTest, StartFailsTwiceAndOnATakenPort) {
  // A true value means an error: the fixture has already started this simulator.
  EXPECT_TRUE(sim->Start());
  // Asks for the port that the fixture's simulator is still listening on.
  SpeakerSim other({.port = sim->Port()});
  EXPECT_TRUE(other.Start());
}

TEST_F(SpeakerSimTest, ControlEndpointsSetFaultsAndShowState) {
  StartSim({.controlEndpoints = true});
  Reply r =
      Post("/_sim/fault", R"({"fail_next": {"path": "/key", "status": 500}})", "application/json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Key("MUTE").status, 500);
  EXPECT_EQ(Key("MUTE").status, 200);

  r = Post("/_sim/state", R"({"standby": true, "volume": 12})", "application/json");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(sim->Standby());

  r = Get("/_sim/state");
  ASSERT_EQ(r.status, 200);
  // With exceptions turned off, a parse error yields a discarded value, which the next line checks
  // before the fields are read.
  json state = json::parse(r.body, nullptr, false);
  ASSERT_FALSE(state.is_discarded()) << r.body;
  EXPECT_EQ(state["standby"], true);
  EXPECT_EQ(state["volume"], 12);
  // Comes from the second MUTE, the only one that took effect, and is still set after the switch
  // to standby.
  EXPECT_EQ(state["muted"], true);
  EXPECT_EQ(state["play_status"], "PLAY_STATE");
  ASSERT_EQ(state["requests"].size(), 2u);  // control requests are not recorded
  EXPECT_EQ(state["requests"][1]["path"], "/key");
  EXPECT_EQ(state["requests"][1]["headers"]["content-type"], "application/xml");

  EXPECT_EQ(Post("/_sim/fault", R"({"hang": true})", "application/json").status, 200);
  auto pending = std::async(std::launch::async, [this] { return Get("/volume"); });
  // The count goes to three: two key presses from before plus the pending volume read. Control
  // requests do not add to it.
  ASSERT_TRUE(sim->WaitForRequests(3, 10s));
  EXPECT_EQ(Get("/_sim/state").status, 200);  // control still answers during a hang
  // Clearing the faults also lets go of the request that is already being held.
  EXPECT_EQ(Post("/_sim/fault", R"({"clear": true})", "application/json").status, 200);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().status, 200);

  EXPECT_EQ(Post("/_sim/clear_requests", "", "application/json").status, 200);
  EXPECT_TRUE(sim->Requests().empty());
  // Text that is not JSON and a field of the wrong type both give 400, whereas an unknown control
  // path gives 404.
  EXPECT_EQ(Post("/_sim/fault", "{not json", "application/json").status, 400);
  EXPECT_EQ(Post("/_sim/state", R"({"volume": "loud"})", "application/json").status, 400);
  EXPECT_EQ(Get("/_sim/nothing").status, 404);
}

TEST_F(SpeakerSimTest, ControlEndpointsAreOffByDefault) {
  EXPECT_EQ(Get("/_sim/state").status, 404);
}

// The executable prints its address, serves (with or without the push channel), and exits 0 on
// SIGTERM.
TEST(SpeakerSimExecutable, ServesUntilSigtermAndExitsCleanly) {
  struct Case {
    int line;
    std::vector<std::string> pushArgs;
    bool push;
  };
  const Case cases[] = {
      {__LINE__, {"--push-port", "0"}, true},
      {__LINE__, {"--no-push"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its standard output into the pipe, which is how the test learns the port.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Port 0 lets the system pick a free port, so the number must be read from the printed
    // address.
    std::vector<std::string> args = {
        SPEAKER_SIM_EXE, "--port", "0",        "--device-id", "0123456789AB",
        "--name",        "Den",    "--volume", "17",          "--standby"};
    args.insert(args.end(), c.pushArgs.begin(), c.pushArgs.end());
    // The pointers refer to the strings in args, so args must be complete before this point and
    // must outlive the spawn call. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so 0 means success and errno is not consulted.
    ASSERT_EQ(posix_spawn(&pid, SPEAKER_SIM_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. Otherwise the read loop would never see end
    // of file if the child exited before printing a full line.
    close(out[1]);

    std::string line;
    char ch = 0;
    // Stops at the first newline, because the child keeps running with the pipe open and waiting
    // for end of file would block.
    while (read(out[0], &ch, 1) == 1 && ch != '\n') {
      line += ch;
    }
    close(out[0]);
    ASSERT_THAT(line, StartsWith("listening on 127.0.0.1:"));
    const int port = std::stoi(line.substr(line.rfind(':') + 1));

    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get("/volume");
    ASSERT_TRUE(res);
    EXPECT_THAT(res->body, HasSubstr(R"(<volume deviceID="0123456789AB"><targetvolume>17<)"));
    res = cli.Get("/now_playing");
    ASSERT_TRUE(res);
    EXPECT_THAT(res->body, HasSubstr(R"(source="STANDBY")"));
    res = cli.Get("/_sim/state");
    ASSERT_TRUE(res);
    EXPECT_THAT(res->body, HasSubstr(R"("standby":true)"));
    res = cli.Get("/_sim/push");
    ASSERT_TRUE(res);
    const json push = json::parse(res->body, nullptr, false);
    // The fallback is the opposite of the expected value, so a missing "enabled" field fails in
    // both cases.
    EXPECT_EQ(push.value("enabled", !c.push), c.push) << res->body;
    if (c.push) {
      // Push port 0 was requested, so a positive number shows that the port actually in use is
      // reported.
      EXPECT_GT(push.value("port", 0), 0) << res->body;
      EXPECT_EQ(push.value("listening", false), true) << res->body;
    }

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // waitpid has no timeout, so it runs on another thread where the wait can be limited to 10 s.
    // It also reaps the child.
    auto exited = std::async(std::launch::async, [pid] {
      int status = 0;
      waitpid(pid, &status, 0);
      return status;
    });
    ASSERT_EQ(exited.wait_for(10s), std::future_status::ready);
    const int status = exited.get();
    // A process killed by SIGTERM's default action has not exited in this sense, so this proves
    // that the program handled the signal and ended by itself. The exit code below has meaning
    // only in that case.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace vexo::tools
