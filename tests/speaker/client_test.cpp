/*
 * Drives Client against a simulated speaker on the loopback address and checks the records it
 * decodes, the error it returns and the lines it logs. A test first prepares the simulator, with
 * raw answers queued per path, with its state setters or by making it hang, then reads through a
 * Client and compares. Client::Records decides whether decoded data carries over from one read to
 * the next, and many expected sizes and leftover fields follow from that choice. The failure tests
 * tie the returned error to the log line, which names the step and the operation that failed.
 */
#include "speaker/client.h"

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/speaker/raw_server.h"
#include "tests/support/log_capture.h"
#include "tools/speaker-sim/speaker_sim.h"

namespace vexo::api {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::UnusedPort;
using Level = spdlog::level::level_enum;

// Start() returns an error object that is true on failure, hence ASSERT_FALSE. A fatal failure in
// SetUp makes gtest skip the test body, so no test reads from a simulator that did not start.
class ClientWithSpeaker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim_.Start()); }
  // GetNowPlaying and GetVolume take the port as text, GetInfo takes it as a number; GetInfo calls
  // therefore use sim_.Port() directly.
  std::string Port() const { return std::to_string(sim_.Port()); }

  // Declared before sim_, so it is constructed first and destroyed last: the capture spans the
  // simulator's whole life.
  testsupport::LogCapture log_;
  tools::SpeakerSim sim_{tools::SpeakerSimOptions{.deviceId = "AAAAAAAAAAAA", .name = "A"}};
};

// A default Client appends each decoded description to a list and returns the whole list. After A
// the size is 1; after B it is 2, with A's entry unchanged in front.
TEST_F(ClientWithSpeaker, GetInfoReturnsEveryDescriptionDecodedSoFar) {
  tools::SpeakerSim b(tools::SpeakerSimOptions{.deviceId = "BBBBBBBBBBBB", .name = "B"});
  ASSERT_FALSE(b.Start());
  Client client;

  auto [first, err1] = client.GetInfo("127.0.0.1", sim_.Port());
  ASSERT_FALSE(err1) << err1.Text();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].DeviceID, "AAAAAAAAAAAA");
  EXPECT_EQ(first[0].XMLName, "info");
  EXPECT_EQ(first[0].Name, "A");
  ASSERT_EQ(first[0].NetworkInfo.size(), 2u);
  EXPECT_EQ(first[0].NetworkInfo[0].IpAddress, "127.0.0.1");

  auto [second, err2] = client.GetInfo("127.0.0.1", b.Port());
  ASSERT_FALSE(err2) << err2.Text();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(second[1].DeviceID, "BBBBBBBBBBBB");
}

TEST_F(ClientWithSpeaker, GetInfoSendsAContentTypeOnItsGetAndTheOtherReadsDoNot) {
  Client client;
  ASSERT_FALSE(client.GetInfo("127.0.0.1", sim_.Port()).err);
  ASSERT_FALSE(client.GetNowPlaying("127.0.0.1", Port()).err);
  ASSERT_FALSE(client.GetVolume("127.0.0.1", Port()).err);

  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/info");
  EXPECT_EQ(requests[0].body, "");
  ASSERT_TRUE(requests[0].headers.contains("content-type"));
  EXPECT_EQ(requests[0].headers.find("content-type")->second, "application/xml");
  EXPECT_EQ(requests[1].path, "/now_playing");
  EXPECT_FALSE(requests[1].headers.contains("content-type"));
  EXPECT_EQ(requests[2].path, "/volume");
  EXPECT_FALSE(requests[2].headers.contains("content-type"));
}

// The failed read returns an empty list, yet the client's own list survives. One entry from the
// first read plus one from the last gives 2, which also shows that the same speaker is appended
// again, not merged. The raw answer serves a single request, so the last read gets the simulator's
// normal description.
TEST_F(ClientWithSpeaker, InfoWithAnotherRootIsADecodingErrorAndLeavesTheListAlone) {
  Client client;
  ASSERT_FALSE(client.GetInfo("127.0.0.1", sim_.Port()).err);
  sim_.SetRawAnswer(
      "/info", 200,
      R"(<errors deviceID="A"><error value="1005" name="UNKNOWN" severity="Unknown">x</error>)"
      R"(</errors>)");

  auto [players, err] = client.GetInfo("127.0.0.1", sim_.Port());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "expected element type <info> but have <errors>");
  EXPECT_THAT(players, IsEmpty());
  EXPECT_TRUE(log_.Has(Level::err,
                       "Error when unmarshaling body: expected element type <info> but have "
                       "<errors>"));

  auto [again, err2] = client.GetInfo("127.0.0.1", sim_.Port());
  ASSERT_FALSE(err2);
  EXPECT_EQ(again.size(), 2u);
}

// The HTTP status is not treated as an error: a body that decodes gives a record and no error even
// with status 500.
TEST_F(ClientWithSpeaker, AnswerWithStatus500IsDecodedLikeAnyOther) {
  sim_.SetRawAnswer("/now_playing", 500,
                    R"(<nowPlaying source="LOCAL"><track>T</track></nowPlaying>)");
  sim_.SetRawAnswer("/volume", 500, R"(<volume><targetvolume>7</targetvolume></volume>)");
  Client client;
  auto [np, err] = client.GetNowPlaying("127.0.0.1", Port());
  EXPECT_FALSE(err);
  EXPECT_EQ(np.Source, "LOCAL");
  EXPECT_EQ(np.Track, "T");
  auto [volume, verr] = client.GetVolume("127.0.0.1", Port());
  EXPECT_FALSE(verr);
  EXPECT_EQ(volume.Targetvolume, "7");
}

TEST_F(ClientWithSpeaker, SharedClientKeepsFieldsALaterAnswerLacks) {
  Client shared;
  Client fresh(Client::Records::kFresh);
  const std::string playing = R"(<nowPlaying source="SPOTIFY"><artist>X</artist></nowPlaying>)";
  const std::string standby = R"(<nowPlaying source="STANDBY"><ContentItem/></nowPlaying>)";
  // Raw answers for one path are handed out in the order they were queued. Two clients read twice
  // each, so the loop uses up both playing answers and the two reads after it get one standby
  // answer each.
  sim_.SetRawAnswer("/now_playing", 200, playing);
  sim_.SetRawAnswer("/now_playing", 200, playing);
  sim_.SetRawAnswer("/now_playing", 200, standby);
  sim_.SetRawAnswer("/now_playing", 200, standby);
  for (Client* client : {&shared, &fresh}) {
    auto [before, err1] = client->GetNowPlaying("127.0.0.1", Port());
    ASSERT_FALSE(err1);
    EXPECT_EQ(before.Artist, "X");
  }
  auto [kept, err2] = shared.GetNowPlaying("127.0.0.1", Port());
  auto [emptied, err3] = fresh.GetNowPlaying("127.0.0.1", Port());
  ASSERT_FALSE(err2);
  ASSERT_FALSE(err3);
  // The standby answer has no artist element. The shared client decodes over its previous record,
  // so "X" stays while the source changes; the fresh one starts from an empty record.
  EXPECT_EQ(kept.Source, "STANDBY");
  EXPECT_EQ(kept.Artist, "X");
  EXPECT_EQ(emptied.Source, "STANDBY");
  EXPECT_EQ(emptied.Artist, "");
}

TEST_F(ClientWithSpeaker, FreshClientKeepsNoVolumeOrPlayerBetweenReads) {
  Client fresh(Client::Records::kFresh);
  sim_.SetRawAnswer("/volume", 200,
                    R"(<volume deviceID="D"><muteenabled>true</muteenabled></volume>)");
  sim_.SetRawAnswer("/volume", 200, R"(<volume><targetvolume>3</targetvolume></volume>)");
  ASSERT_EQ(fresh.GetVolume("127.0.0.1", Port()).value.Muteenabled, "true");
  auto [volume, err] = fresh.GetVolume("127.0.0.1", Port());
  ASSERT_FALSE(err);
  // Compares the whole record: device ID "D" and mute "true" from the first answer must both be
  // gone, leaving only the target volume.
  Volume want;
  want.Targetvolume = "3";
  EXPECT_EQ(volume, want);
  ASSERT_EQ(fresh.GetInfo("127.0.0.1", sim_.Port()).value.size(), 1u);
  EXPECT_EQ(fresh.GetInfo("127.0.0.1", sim_.Port()).value.size(), 1u);
}

TEST_F(ClientWithSpeaker, ReadsLogTheRequestAndTheSource) {
  sim_.SetStandby(true);
  Client client;
  ASSERT_FALSE(client.GetNowPlaying("127.0.0.1", Port()).err);
  ASSERT_FALSE(client.GetVolume("127.0.0.1", Port()).err);
  // The list is compared exactly and in order: reading what is playing logs its request and then
  // the source, while reading the volume logs only its request.
  EXPECT_EQ(log_.Texts(Level::debug),
            (std::vector<std::string>{
                "New Request: GET http://127.0.0.1:" + Port() + "/now_playing", "source: STANDBY",
                "New Request: GET http://127.0.0.1:" + Port() + "/volume"}));
  EXPECT_THAT(log_.Texts(Level::err), IsEmpty());
}

TEST_F(ClientWithSpeaker, MalformedAnswerKeepsWhatWasDecodedAndStillLogsTheSource) {
  // The text breaks off inside a start tag, after the source attribute and the track were
  // complete. Those two values come back together with the error, unlike GetInfo, which returns an
  // empty list when decoding fails.
  sim_.SetRawAnswer("/now_playing", 200, R"(<nowPlaying source="LOCAL"><track>T</track><al)");
  Client client;
  auto [np, err] = client.GetNowPlaying("127.0.0.1", Port());
  ASSERT_TRUE(err);
  EXPECT_EQ(np.Source, "LOCAL");
  EXPECT_EQ(np.Track, "T");
  EXPECT_EQ(log_.CountStartingWith(Level::err, "Error when unmarshaling body: "), 1);
  EXPECT_TRUE(log_.Has(Level::debug, "source: LOCAL"));
}

TEST_F(ClientWithSpeaker, SimulatedVolumeDecodes) {
  sim_.SetVolume(35);
  sim_.SetMuted(true);
  Client client;
  auto [volume, err] = client.GetVolume("127.0.0.1", Port());
  ASSERT_FALSE(err);
  EXPECT_EQ(volume.DeviceIDVolume, "AAAAAAAAAAAA");
  EXPECT_EQ(volume.Targetvolume, "35");
  EXPECT_EQ(volume.Muteenabled, "true");
}

// Each failed step of each read: the returned error, and the log line that names the step.
TEST(ClientFailures, EachStepIsLoggedWithItsOperation) {
  tools::SpeakerSim sim{tools::SpeakerSimOptions{}};
  ASSERT_FALSE(sim.Start());
  const std::string live = std::to_string(sim.Port());
  const std::string dead = std::to_string(UnusedPort());
  // 1024 * 1024 + 1 is one byte more than 1 MiB. The cases below expect such an answer to fail
  // while the body is read, before any decoding. One is queued per path, for the single case that
  // gets that far.
  sim.SetRawAnswer("/info", 200, std::string(1024 * 1024 + 1, ' '));
  sim.SetRawAnswer("/now_playing", 200, std::string(1024 * 1024 + 1, ' '));
  sim.SetRawAnswer("/volume", 200, std::string(1024 * 1024 + 1, ' '));

  enum class Read { kInfo, kNowPlaying, kVolume };
  struct Case {
    int line;
    Read read;
    std::string ip;
    std::string port;
    std::string logPrefix;
  };
  // Three reads, three failing steps. A host name instead of a numeric address fails under the
  // "getting" prefix and never reaches the speaker, the unused port fails in sending, and the
  // oversized body fails in reading.
  const Case cases[] = {
      {__LINE__, Read::kInfo, "example.com", live, "Error when getting info: "},
      {__LINE__, Read::kNowPlaying, "example.com", live, "Error when getting nowPlaying: "},
      {__LINE__, Read::kVolume, "example.com", live, "Error when getting volume: "},
      {__LINE__, Read::kInfo, "127.0.0.1", dead, "Error when sending request in GetInfo: "},
      {__LINE__, Read::kNowPlaying, "127.0.0.1", dead,
       "Error when sending request in nowPlaying: "},
      {__LINE__, Read::kVolume, "127.0.0.1", dead, "Error when sending request in getVolume: "},
      {__LINE__, Read::kInfo, "127.0.0.1", live, "Error when reading body in GetInfo: "},
      {__LINE__, Read::kNowPlaying, "127.0.0.1", live, "Error when reading body in nowPlaying: "},
      {__LINE__, Read::kVolume, "127.0.0.1", live, "Error when reading body in getVolume: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new capture and a new client per case: the count of one error line and the comparison with
    // empty records must not see anything from an earlier case.
    testsupport::LogCapture log;
    Client client;
    // The three reads return different record types, so only the error is carried out of the
    // switch for the shared checks.
    quonkit::Error err;
    switch (c.read) {
      case Read::kInfo: {
        auto [players, e] = client.GetInfo(c.ip, std::stoi(c.port));
        EXPECT_THAT(players, IsEmpty());
        err = e;
        break;
      }
      case Read::kNowPlaying: {
        auto [np, e] = client.GetNowPlaying(c.ip, c.port);
        EXPECT_EQ(np, NowPlaying{});
        err = e;
        break;
      }
      case Read::kVolume: {
        auto [volume, e] = client.GetVolume(c.ip, c.port);
        EXPECT_EQ(volume, Volume{});
        err = e;
        break;
      }
    }
    ASSERT_TRUE(err);
    const auto errors = log.Texts(Level::err);
    ASSERT_EQ(errors.size(), 1u) << log.Dump();
    // The logged line must be the prefix followed by exactly the text of the returned error, so
    // the two cannot drift apart.
    EXPECT_EQ(errors[0], c.logPrefix + err.Text());
  }
  // Only the body-read cases reached the speaker.
  EXPECT_EQ(sim.Requests().size(), 3u);
}

// A read ended by our own stop is no fault of the speaker's: logged at debug, with the same text.
TEST_F(ClientWithSpeaker, AReadEndedByTheStopIsLoggedAtDebugOnly) {
  sim_.SetHang(true);
  struct Case {
    int line;
    std::string operation;
    std::function<quonkit::Error(Client&)> read;
  };
  const Case cases[] = {
      {__LINE__, "GetInfo", [this](Client& c) { return c.GetInfo("127.0.0.1", sim_.Port()).err; }},
      {__LINE__, "nowPlaying",
       [this](Client& c) { return c.GetNowPlaying("127.0.0.1", Port()).err; }},
      {__LINE__, "getVolume", [this](Client& c) { return c.GetVolume("127.0.0.1", Port()).err; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testsupport::LogCapture log;
    // Without this, the wait below would be satisfied at once by the previous case's request, and
    // the stop could come before this read had reached the speaker.
    sim_.ClearRequests();
    // A stop source cannot be reset once stop was requested, so each case needs its own.
    std::stop_source stop;
    Client client(Client::Records::kKeep, HttpOptions{.stop = stop.get_token()});
    // Runs on its own thread because the read blocks until stopped. The future is declared after
    // the client and the stop source, so its destructor, which waits for the task, runs before
    // either of them is destroyed.
    auto read = std::async(std::launch::async, [&] { return c.read(client); });
    // The speaker has the request and will never answer it: only the stop ends the read.
    ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
    stop.request_stop();
    // Bounds the wait: read.get() alone would block for as long as the read ignored the stop.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const quonkit::Error err = read.get();
    EXPECT_THAT(err.Text(), ::testing::EndsWith(": stopped"));
    EXPECT_TRUE(
        log.Has(Level::debug, "Error when sending request in " + c.operation + ": " + err.Text()))
        << log.Dump();
    EXPECT_THAT(log.Texts(Level::err), IsEmpty()) << log.Dump();
  }
}

}  // namespace
}  // namespace vexo::api
