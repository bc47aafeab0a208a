/*
 * Drives the poller pass by pass against in-memory speakers and checks which reports it publishes.
 * Each test fills the player list in the shared state, sets the answers the fake gives per IP
 * address, calls RunPass, and then drains what was published with Take. The poller compares each
 * speaker with its own earlier values, so the order of passes within a test matters: a first pass
 * sets the baseline that later passes are measured against.
 */
#include "service/poller.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexo::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One captured message, reduced to the parts the tests compare.
struct Published {
  std::string topic;
  std::string type;
  std::string json;  // the value as written on the bus
};

// Speakers keyed by IP; a test edits their answers between passes.
struct FakeSpeakers {
  std::map<std::string, api::NowPlaying> nowPlaying;
  std::map<std::string, api::Volume> volume;
  std::map<std::string, bool> failNowPlaying;
  std::vector<Published> published;

  // The callbacks capture this, so the fake must stay in place for as long as the poller holds
  // them. Answers are looked up at call time, which is why edits between passes take effect.
  Poller::Io Io() {
    return {
        [this](const std::string& ip) -> quonkit::Result<api::NowPlaying> {
          // Indexing the map inserts false for an address not listed, so reads succeed unless a
          // test asks for a failure.
          if (failNowPlaying[ip]) {
            return {{}, quonkit::Error("connection refused")};
          }
          return {nowPlaying[ip], {}};
        },
        [this](const std::string& ip) -> quonkit::Result<api::Volume> {
          return {volume[ip], {}};
        },
        [this](quonkit::Address& to, const quonkit::QuonMessage& msg) {
          auto json = msg.SerializeToJson().value;
          // Cuts the value out of the serialized text: 6 is the length of "val" with its quotes
          // and colon, so start lands on the first character of the value. For "val":30,"tags" the
          // result is 30. This relies on compact output with tags directly after val. Strings keep
          // their quotes.
          auto start = json.find("\"val\":") + 6;
          auto end = json.find(",\"tags\"");
          published.push_back({to.Serialize(), msg.Type, json.substr(start, end - start)});
        },
    };
  }

  // Returns type and value in publishing order and empties the record, so the next call shows only
  // later passes. Topics are dropped; a test that needs them must read published first.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const auto& p : published) {
      out.push_back(p.type + " " + p.json);
    }
    published.clear();
    return out;
  }
};

api::Player Speaker(const std::string& id, const std::string& ip) {
  api::Player p;
  p.DeviceID = id;
  api::NetworkInfo net;
  net.IpAddress = ip;
  p.NetworkInfo.push_back(net);
  return p;
}

api::NowPlaying Playing(std::string track) {
  api::NowPlaying np;
  np.Source = "SPOTIFY";
  np.PlayStatus = "PLAY_STATE";
  np.Track = std::move(track);
  np.Artist = "Artist";
  np.Album = "Album";
  np.ShuffleSetting = "SHUFFLE_ON";
  np.RepeatSetting = "REPEAT_ALL";
  return np;
}

// PlayStatus is left unset, which is what the standby tests depend on.
api::NowPlaying Standby() {
  api::NowPlaying np;
  np.Source = "STANDBY";
  return np;
}

// The level is text, so a test can also supply one that is not a number.
api::Volume Vol(std::string level, std::string muted = "false") {
  api::Volume v;
  v.Targetvolume = std::move(level);
  v.Muteenabled = std::move(muted);
  return v;
}

class PollerTest : public ::testing::Test {
 protected:
  void SetSpeakers(std::vector<api::Player> players) {
    states.With([&](model::States& s) { s.Player = std::move(players); });
  }

  utils::Guarded<model::States> states;
  FakeSpeakers speakers;
  // Declared last because its initializer uses states and speakers; members are built in
  // declaration order and destroyed in reverse.
  Poller poller{states, speakers.Io()};
};

TEST_F(PollerTest, FirstPassReportsAllFiveValuesInOrderThenOnlyChanges) {
  SetSpeakers({Speaker("A", "10.0.0.1")});
  speakers.nowPlaying["10.0.0.1"] = Playing("One");
  speakers.volume["10.0.0.1"] = Vol("30");

  poller.RunPass();
  // Checked before Take, which clears the list, and fatal so that the index below is valid.
  ASSERT_EQ(speakers.published.size(), 5u);
  EXPECT_EQ(speakers.published[0].topic, "pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:A");
  EXPECT_THAT(
      speakers.Take(),
      ElementsAre(R"(evt.metadata.report {"album":"Album","artist":"Artist","track":"One"})",
                  R"(evt.playback.report "play")",
                  R"(evt.playbackmode.report {"repeat":true,"repeat_one":false,"shuffle":true})",
                  "evt.volume.report 30", "evt.mute.report false"));

  poller.RunPass();
  EXPECT_THAT(speakers.Take(), IsEmpty());

  // Only two of the five values change; any status report for STOP_STATE is expected as "pause".
  speakers.nowPlaying["10.0.0.1"].PlayStatus = "STOP_STATE";
  speakers.volume["10.0.0.1"] = Vol("35");
  poller.RunPass();
  EXPECT_THAT(speakers.Take(),
              ElementsAre(R"(evt.playback.report "pause")", "evt.volume.report 35"));
}

TEST_F(PollerTest, StandbyGivesOnePauseAndWakingGivesOnePlay) {
  SetSpeakers({Speaker("A", "10.0.0.1")});
  speakers.volume["10.0.0.1"] = Vol("20");

  // In standby on the first pass: no playback report (the empty play status equals the empty
  // initial mark), everything else is reported with empty metadata.
  speakers.nowPlaying["10.0.0.1"] = Standby();
  poller.RunPass();
  EXPECT_THAT(
      speakers.Take(),
      ElementsAre(R"(evt.metadata.report {"album":"","artist":"","track":""})",
                  R"(evt.playbackmode.report {"repeat":false,"repeat_one":false,"shuffle":false})",
                  "evt.volume.report 20", "evt.mute.report false"));

  speakers.nowPlaying["10.0.0.1"] = Playing("One");
  poller.RunPass();
  auto woke = speakers.Take();
  // Contains is used because waking also changes the metadata and playback mode.
  EXPECT_THAT(woke, ::testing::Contains(R"(evt.playback.report "play")"));

  speakers.nowPlaying["10.0.0.1"] = Standby();
  poller.RunPass();
  auto slept = speakers.Take();
  // The empty status now follows PLAY_STATE, so it counts as a change, unlike on the first pass.
  EXPECT_THAT(slept, ::testing::Contains(R"(evt.playback.report "pause")"));
  poller.RunPass();
  EXPECT_THAT(speakers.Take(), IsEmpty());
}

TEST_F(PollerTest, EachSpeakerIsComparedWithItsOwnLastValues) {
  SetSpeakers({Speaker("A", "10.0.0.1"), Speaker("B", "10.0.0.2")});
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    speakers.nowPlaying[ip] = Playing("Same");
    speakers.volume[ip] = Vol("40");
  }
  poller.RunPass();
  // Equal values on two speakers are reported once for each of them.
  EXPECT_EQ(speakers.Take().size(), 10u);

  // With one shared mark, 10 and 90 would keep replacing each other and both would be reported on
  // every pass.
  speakers.volume["10.0.0.1"] = Vol("10");
  speakers.volume["10.0.0.2"] = Vol("90");
  poller.RunPass();
  EXPECT_THAT(speakers.Take(), ElementsAre("evt.volume.report 10", "evt.volume.report 90"));
  // Different values on two speakers are not re-reported on every pass.
  poller.RunPass();
  EXPECT_THAT(speakers.Take(), IsEmpty());
}

TEST_F(PollerTest, FailedOrAddresslessSpeakerIsSkippedAndTheOthersReported) {
  api::Player noAddress;
  noAddress.DeviceID = "N";
  SetSpeakers(
      {Speaker("A", "10.0.0.1"), Speaker("B", "10.0.0.2"), noAddress, Speaker("C", "10.0.0.3")});
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    speakers.nowPlaying[ip] = Playing("T");
    speakers.volume[ip] = Vol("5");
  }
  // Only this read fails, yet the expected topics hold nothing for B: its readable volume is not
  // reported either.
  speakers.failNowPlaying["10.0.0.2"] = true;
  poller.RunPass();
  std::vector<std::string> topics;
  for (const auto& p : speakers.published) {
    // Keeps the text after the last colon, the device id: a topic ending in /ad:A gives A.
    topics.push_back(p.topic.substr(p.topic.rfind(':') + 1));
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"A", "A", "A", "A", "A", "C", "C", "C", "C", "C"}));
}

TEST_F(PollerTest, FullReportRequestRepeatsEveryValueOnceWithStandbyAsPause) {
  SetSpeakers({Speaker("A", "10.0.0.1"), Speaker("B", "10.0.0.2")});
  speakers.nowPlaying["10.0.0.1"] = Playing("One");
  speakers.nowPlaying["10.0.0.2"] = Standby();
  speakers.volume["10.0.0.1"] = Vol("30");
  speakers.volume["10.0.0.2"] = Vol("60", "true");
  poller.RunPass();
  // Discards the first pass, so the count below covers the requested repeat alone.
  speakers.Take();

  poller.RequestFullReport();
  poller.RunPass();
  auto again = speakers.Take();
  EXPECT_EQ(again.size(), 10u);
  // Each speaker fills five slots in the order metadata, playback, playback mode, volume, mute. A
  // has 0 to 4 and B has 5 to 9, so 1 and 6 are the playback reports and 9 is B's mute.
  EXPECT_EQ(again[1], R"(evt.playback.report "play")");
  EXPECT_EQ(again[6], R"(evt.playback.report "pause")");
  EXPECT_EQ(again[9], "evt.mute.report true");

  poller.RunPass();
  EXPECT_THAT(speakers.Take(), IsEmpty());
}

TEST_F(PollerTest, UnreadableVolumeIsReportedOnceAsZero) {
  SetSpeakers({Speaker("A", "10.0.0.1")});
  speakers.nowPlaying["10.0.0.1"] = Playing("One");
  speakers.volume["10.0.0.1"] = Vol("abc");
  poller.RunPass();
  EXPECT_THAT(speakers.Take(), ::testing::Contains("evt.volume.report 0"));
  poller.RunPass();
  EXPECT_THAT(speakers.Take(), IsEmpty());
}

TEST_F(PollerTest, ReadsAreStoredInTheSharedStateRecord) {
  SetSpeakers({Speaker("A", "10.0.0.1")});
  speakers.nowPlaying["10.0.0.1"] = Playing("Stored");
  speakers.volume["10.0.0.1"] = Vol("12");
  poller.RunPass();
  auto snap = states.Snapshot();
  // The record has a single NowPlaying and a single Volume rather than one per speaker, so one
  // speaker keeps the expected content unambiguous. The volume stays as the text that was read.
  EXPECT_EQ(snap.NowPlaying.Track, "Stored");
  EXPECT_EQ(snap.Volume.Targetvolume, "12");
}

}  // namespace
}  // namespace vexo::service
