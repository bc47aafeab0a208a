/*
 * Sends the mute, playback, mode, wake-up and volume commands to a simulated speaker and checks
 * the exact XML documents posted, the result, the speaker's state and the log lines. The fixture's
 * tests make the speaker accept, refuse or hang, and read back what it recorded. The last test
 * runs the commands through one table to compare their failure texts. Log capture and recorded
 * requests build up over a test, so table loops clear the requests before each case while the
 * checks after a loop count log lines over the whole table.
 */
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speaker/cmd_mute.h"
#include "speaker/cmd_playback.h"
#include "speaker/cmd_volume.h"
#include "tests/speaker/raw_server.h"
#include "tests/support/log_capture.h"
#include "tools/speaker-sim/speaker_sim.h"

namespace vexo::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Level = spdlog::level::level_enum;

// Builds the expected body of a key press. The key is inserted without escaping, so expected
// values must be plain key names.
std::string Press(const std::string& key) {
  return "<key state=\"press\" sender=\"Gabbo\">" + key + "</key>";
}

// Each test starts with a newly started speaker and an empty request record. The capture is
// declared first and so outlives the simulator.
class CommandsOnSpeaker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim_.Start()); }
  std::string Port() const { return std::to_string(sim_.Port()); }

  // Bodies of the requests received, in order.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const tools::SimRequest& r : sim_.Requests()) {
      bodies.push_back(r.body);
    }
    return bodies;
  }

  // Returns a marker when the header is absent, so that a comparison fails with a readable value
  // instead of dereferencing end().
  static std::string ContentType(const tools::SimRequest& r) {
    auto it = r.headers.find("content-type");
    return it == r.headers.end() ? "<none>" : it->second;
  }

  testsupport::LogCapture log_;
  tools::SpeakerSim sim_{tools::SpeakerSimOptions{}};
};

TEST_F(CommandsOnSpeaker, MuteSetPostsTheFixedMutePress) {
  auto [ok, err] = Mute().MuteSet("127.0.0.1", Port());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(sim_.Muted());
  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/key");
  EXPECT_EQ(requests[0].body, "<key state=\"press\" sender=\"Gabbo\">MUTE</key>");
  // The opening tag has 34 characters, MUTE 4 and the closing tag 6, which makes 44.
  EXPECT_EQ(requests[0].body.size(), 44u);
  EXPECT_EQ(ContentType(requests[0]), "application/xml");
  // Matched by prefix because the port that follows differs from run to run.
  EXPECT_EQ(log_.CountStartingWith(Level::debug, "New request: POST http://127.0.0.1:"), 1);
}

TEST_F(CommandsOnSpeaker, PlaybackSetMapsBusValuesToKeyNames) {
  struct Case {
    int line;
    std::string value;
    std::string key;
    bool ok;  // the simulated speaker refuses keys it does not know with 500
  };
  // The five lower-case words are translated; upper-case names pass through unchanged. PRESET_1
  // and the 32 letters are accepted as key names and sent, and it is the speaker that refuses
  // them.
  const Case cases[] = {
      {__LINE__, "toggle_play_pause", "PLAY_PAUSE", true},
      {__LINE__, "next_track", "NEXT_TRACK", true},
      {__LINE__, "previous_track", "PREV_TRACK", true},
      {__LINE__, "play", "PLAY", true},
      {__LINE__, "pause", "PAUSE", true},
      {__LINE__, "POWER", "POWER", true},
      {__LINE__, "STOP", "STOP", true},
      {__LINE__, "PRESET_1", "PRESET_1", false},
      {__LINE__, std::string(32, 'A'), std::string(32, 'A'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Empties the record so that index 0 is the request of this case.
    sim_.ClearRequests();
    auto [ok, err] = Playback().PlaybackSet(c.value, "127.0.0.1", Port());
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(err.Text(), c.ok ? "" : "Bad HTTP return code 500");
    const auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/key");
    EXPECT_EQ(requests[0].body, Press(c.key));
    EXPECT_EQ(ContentType(requests[0]), "application/xml");
    EXPECT_TRUE(log_.Has(Level::debug, "THIS IS THE VALUE BEFORE: " + c.value));
    EXPECT_TRUE(log_.Has(Level::debug, "THIS IS THE VALUE AFTER: " + c.key));
  }
  // Two of the nine cases are refused, so the whole table leaves two error lines. A refused status
  // is logged without the name of the operation.
  EXPECT_EQ(log_.Texts(Level::err), (std::vector<std::string>(2, "Bad HTTP return code 500")));
}

// A passed-through value lands in the key document as it is: only plain key names are sent.
TEST_F(CommandsOnSpeaker, PlaybackSetRefusesValuesThatAreNoKeyNameAndSendsNothing) {
  // The first value would close the key element and open a second press for POWER. The others are
  // a lower-case word without a translation, an empty name, one letter more than the accepted 32,
  // and names holding a space, a newline, markup or non-ASCII bytes.
  const std::string cases[] = {
      "PLAY</key><key state=\"press\" sender=\"Gabbo\">POWER",
      "stop",
      "",
      std::string(33, 'A'),
      "PLAY PAUSE",
      "PLAY\n",
      "PLAY&amp;",
      "\xc3\x84",
  };
  std::vector<std::string> errors;
  for (const std::string& value : cases) {
    SCOPED_TRACE(value);
    auto [ok, err] = Playback().PlaybackSet(value, "127.0.0.1", Port());
    EXPECT_FALSE(ok);
    EXPECT_THAT(err.Text(), ::testing::StartsWith("invalid key name "));
    // Collects the expected lines while looping, so the comparison below demands one error line
    // per value, in order.
    errors.push_back("Error when setting playback: " + err.Text());
  }
  EXPECT_EQ(log_.Texts(Level::err), errors);
  EXPECT_THAT(sim_.Requests(), IsEmpty());
}

// Keys go out as shuffle, repeat_one, repeat. A std::map iterates alphabetically as repeat,
// repeat_one, shuffle, so this order cannot come from walking the map. It matters because the
// repeat keys override each other and the last one sent decides.
TEST_F(CommandsOnSpeaker, ModeSetPressesModeKeysInFixedOrder) {
  struct Case {
    int line;
    std::map<std::string, bool> modes;
    std::vector<std::string> keys;
  };
  // An empty map and a map with only unknown modes succeed without a request. A false repeat_one
  // sends REPEAT_OFF, which is why a true repeat must follow it: the speaker then ends on
  // REPEAT_ALL instead of off.
  const Case cases[] = {
      {__LINE__, {}, {}},
      {__LINE__, {{"volume", true}}, {}},
      {__LINE__, {{"shuffle", true}, {"repeat", false}}, {"SHUFFLE_ON", "REPEAT_OFF"}},
      {__LINE__, {{"repeat", true}, {"repeat_one", false}}, {"REPEAT_OFF", "REPEAT_ALL"}},
      {__LINE__, {{"repeat_one", true}, {"repeat", false}}, {"REPEAT_ONE", "REPEAT_OFF"}},
      {__LINE__,
       {{"shuffle", false}, {"repeat_one", true}, {"repeat", true}, {"x", true}},
       {"SHUFFLE_OFF", "REPEAT_ONE", "REPEAT_ALL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim_.ClearRequests();
    auto [ok, err] = Playback().ModeSet(c.modes, "127.0.0.1", Port());
    EXPECT_TRUE(ok);
    EXPECT_FALSE(err);
    std::vector<std::string> want;
    for (const std::string& key : c.keys) {
      want.push_back(Press(key));
    }
    EXPECT_EQ(Bodies(), want);
  }
  // State left by the last case: REPEAT_ONE was sent first and then replaced by REPEAT_ALL.
  EXPECT_EQ(sim_.Repeat(), "REPEAT_ALL");
  EXPECT_FALSE(sim_.Shuffle());
  EXPECT_TRUE(log_.Has(Level::debug, "values after: [SHUFFLE_ON REPEAT_OFF]"));
  EXPECT_TRUE(log_.Has(Level::debug, "values after: []"));
  // This line is logged once per call, also when there is nothing to send, so six cases give six.
  EXPECT_EQ(log_.CountStartingWith(Level::debug, "values: []"), 6);
  // One line per key sent: 0 + 0 + 2 + 2 + 2 + 3 = 9.
  EXPECT_EQ(log_.CountStartingWith(Level::debug, "New Request: POST "), 9);
}

TEST_F(CommandsOnSpeaker, ModeSetStopsAtTheFirstRefusedKey) {
  // Only the next request to the path fails, so the second key would succeed if it were sent. Its
  // absence from the bodies shows that the loop stopped.
  sim_.FailNext("/key", 404);
  auto [ok, err] = Playback().ModeSet({{"shuffle", true}, {"repeat", false}}, "127.0.0.1", Port());
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.Text(), "Bad HTTP return code 404");
  EXPECT_THAT(Bodies(), ElementsAre(Press("SHUFFLE_ON")));
  EXPECT_THAT(log_.Texts(Level::err), ElementsAre("Bad HTTP return code 404"));
}

TEST_F(CommandsOnSpeaker, WakeUpPressesAndReleasesPowerWithoutContentTypeOnTheRelease) {
  // Starting in standby makes the effect of the POWER press visible in the simulator's state.
  sim_.SetStandby(true);
  auto [ok, err] = Playback().WakeUp("127.0.0.1", Port());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(sim_.Standby());
  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, Press("POWER"));
  EXPECT_EQ(ContentType(requests[0]), "application/xml");
  EXPECT_EQ(requests[1].path, "/key");
  EXPECT_EQ(requests[1].body, "<key state=\"release\" sender=\"Gabbo\">POWER</key>");
  // The press carries a content type and the release does not, so the two requests cannot share
  // one set of headers.
  EXPECT_FALSE(requests[1].headers.contains("content-type"));
  // WakeUp writes no debug lines, unlike the mute, playback, mode and volume commands.
  EXPECT_THAT(log_.Texts(Level::debug), IsEmpty());
}

// The release depends on the press: after a refused press the command ends with that error and one
// request.
TEST_F(CommandsOnSpeaker, WakeUpSendsNoReleaseAfterARefusedPress) {
  sim_.FailNext("/key", 500);
  auto [ok, err] = Playback().WakeUp("127.0.0.1", Port());
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.Text(), "Bad HTTP return code 500");
  EXPECT_THAT(Bodies(), ElementsAre(Press("POWER")));
}

TEST_F(CommandsOnSpeaker, WakeUpReportsARefusedRelease) {
  // Answers are taken in order, so the press gets 200 and the release 503. The command as a whole
  // then fails although the press was accepted.
  sim_.SetRawAnswer("/key", 200, "<status>/key</status>");
  sim_.SetRawAnswer("/key", 503, "");
  auto [ok, err] = Playback().WakeUp("127.0.0.1", Port());
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.Text(), "Bad HTTP return code 503");
  EXPECT_EQ(Bodies().size(), 2u);
}

TEST_F(CommandsOnSpeaker, VolumeSetPostsTheNumberUnchecked) {
  struct Case {
    int line;
    std::int64_t volume;
    std::string body;
  };
  // Values outside 0 to 100 are posted as given: neither -5 nor 150 is clamped or refused by the
  // command.
  const Case cases[] = {
      {__LINE__, 35, "<volume>35</volume>"},
      {__LINE__, -5, "<volume>-5</volume>"},
      {__LINE__, 150, "<volume>150</volume>"},
      {__LINE__, 0, "<volume>0</volume>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim_.ClearRequests();
    auto [ok, err] = Volume().VolumeSet(c.volume, "127.0.0.1", Port());
    EXPECT_TRUE(ok);
    EXPECT_FALSE(err);
    const auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/volume");
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(ContentType(requests[0]), "application/xml");
    EXPECT_TRUE(log_.Has(Level::debug, c.body));
  }
  // The last case posted 0, and that is what the speaker holds at the end.
  EXPECT_EQ(sim_.Volume(), 0);
}

// Success means exactly 200: even 201 and 204 are reported as errors, with the code in the text.
// The reads in api::Client, in contrast, ignore the status.
TEST_F(CommandsOnSpeaker, OnlyStatus200CountsAsSuccess) {
  for (int status : {201, 204, 404, 500}) {
    SCOPED_TRACE(status);
    sim_.SetRawAnswer("/volume", status, "");
    auto [ok, err] = Volume().VolumeSet(35, "127.0.0.1", Port());
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.Text(), "Bad HTTP return code " + std::to_string(status));
    EXPECT_TRUE(log_.Has(Level::err, "Bad HTTP return code " + std::to_string(status)));
  }
}

TEST_F(CommandsOnSpeaker, HungSpeakerFailsWithinTheTimeout) {
  sim_.SetHang(true);
  // Short timeouts passed to the command's constructor apply to its request. The 3s bound below is
  // ten times the total, which leaves room for a slow machine.
  const api::HttpOptions quick{.connectTimeout = 200ms, .totalTimeout = 300ms};
  const auto start = std::chrono::steady_clock::now();
  auto [ok, err] = Mute(quick).MuteSet("127.0.0.1", Port());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Lifted after the elapsed time is taken, so it has no part in the measurement.
  sim_.SetHang(false);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(err);
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(log_.CountStartingWith(Level::err, "Error when sending request in MuteSet: "), 1);
}

// Every operation's failure lines: a refused address at the build step (no request is sent),
// and a speaker that does not listen at the send step.
TEST(CommandFailures, EachOperationLogsItsOwnText) {
  using Op = std::function<quonkit::Result<bool>(const std::string&, const std::string&)>;
  // buildText is the whole prefix for a request that cannot be built, while operation is only the
  // name put into the common send failure line.
  struct Case {
    int line;
    Op op;
    std::string buildText;
    std::string operation;
  };
  // The lambdas give the commands one signature, so a single loop can drive them. Prefixes are
  // compared character for character, capitals included.
  const Case cases[] = {
      {__LINE__, [](auto& ip, auto& port) { return Mute().MuteSet(ip, port); },
       "Error when setting mute: ", "MuteSet"},
      {__LINE__, [](auto& ip, auto& port) { return Playback().PlaybackSet("play", ip, port); },
       "Error when setting playback: ", "PlaybackSet"},
      {__LINE__,
       [](auto& ip, auto& port) {
         return Playback().ModeSet({{"shuffle", true}}, ip, port);
       },
       "Error when setting mode: ", "ModeSet"},
      {__LINE__, [](auto& ip, auto& port) { return Playback().WakeUp(ip, port); },
       "Error when waking device: ", "WakeUp"},
      {__LINE__, [](auto& ip, auto& port) { return Volume().VolumeSet(35, ip, port); },
       "ERror when setting volume: ", "VolumeSet"},
  };
  const std::string dead = std::to_string(testing::UnusedPort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    {
      // Each half has its own capture in its own scope, so the line of the first failure is not
      // counted with the second.
      testsupport::LogCapture log;
      // A host name is no IP literal, so the request is refused before anything is sent and the
      // port plays no part.
      auto [ok, err] = c.op("example.com", "8090");
      EXPECT_FALSE(ok);
      ASSERT_TRUE(err);
      EXPECT_THAT(log.Texts(Level::err), ElementsAre(c.buildText + err.Text()));
    }
    {
      testsupport::LogCapture log;
      // The address is valid here but nothing listens on the port, so the failure moves on to the
      // send step and its wording changes.
      auto [ok, err] = c.op("127.0.0.1", dead);
      EXPECT_FALSE(ok);
      ASSERT_TRUE(err);
      EXPECT_THAT(log.Texts(Level::err),
                  ElementsAre("Error when sending request in " + c.operation + ": " + err.Text()));
    }
  }
}

}  // namespace
}  // namespace vexo::handler
