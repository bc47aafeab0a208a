/*
 * Feeds hand-built now-playing and volume records to a Reporter and compares what it publishes
 * with exact "type value" strings. The reporter remembers what it last reported, so each test is a
 * sequence: a read, a look at the captured messages, then another read whose output depends on the
 * first. Taking the messages empties the capture, which is how a later empty result proves that
 * nothing was repeated.
 */
#include "speaker/reporter.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexo::speaker {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the reporter published, as "type value" with the value as written on the bus.
class Capture {
 public:
  // The returned callback keeps a pointer to this Capture, so the Capture must stay in place for
  // as long as the callback can be called.
  Publish AsPublish() {
    return [this](quonkit::Address& to, const quonkit::QuonMessage& msg) {
      std::string json = msg.SerializeToJson().value;
      // The 6 skips the characters of "val": itself, and the cut ends where ,"tags" begins:
      // "val":30,"tags" gives 30. This relies on tags being serialized directly after val.
      auto start = json.find("\"val\":") + 6;
      auto end = json.find(",\"tags\"");
      topics.push_back(to.Serialize());
      sent.push_back(msg.Type + " " + json.substr(start, end - start));
    };
  }
  std::vector<std::string> Take() { return std::exchange(sent, {}); }

  // Not emptied by Take, so front() stays the topic of the very first message.
  std::vector<std::string> topics;

 private:
  std::vector<std::string> sent;
};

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

api::NowPlaying Standby() {
  api::NowPlaying np;
  np.Source = "STANDBY";
  return np;
}

// The level is text, as in the record, so that a test can pass one that is no number.
api::Volume Vol(std::string level, std::string muted = "false") {
  api::Volume v;
  v.Targetvolume = std::move(level);
  v.Muteenabled = std::move(muted);
  return v;
}

class ReporterTest : public ::testing::Test {
 protected:
  void Read(const api::NowPlaying& np, const api::Volume& v) {
    reporter.NowPlaying(np);
    reporter.Volume(v);
  }

  // Must be declared before the reporter, whose callback points into it: members are built in this
  // order and destroyed in reverse.
  Capture capture;
  Reporter reporter{"A", capture.AsPublish()};
};

TEST_F(ReporterTest, FirstReadReportsAllFiveValuesInOrderThenOnlyChanges) {
  Read(Playing("One"), Vol("30"));
  EXPECT_THAT(
      capture.Take(),
      ElementsAre(R"(evt.metadata.report {"album":"Album","artist":"Artist","track":"One"})",
                  R"(evt.playback.report "play")",
                  R"(evt.playbackmode.report {"repeat":true,"repeat_one":false,"shuffle":true})",
                  "evt.volume.report 30", "evt.mute.report false"));
  EXPECT_EQ(capture.topics.front(), "pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:A");

  Read(Playing("One"), Vol("30"));
  EXPECT_THAT(capture.Take(), IsEmpty());

  // Only the play status and the volume differ from the last read, so metadata, mode and mute stay
  // silent.
  api::NowPlaying stopped = Playing("One");
  stopped.PlayStatus = "STOP_STATE";
  Read(stopped, Vol("35"));
  EXPECT_THAT(capture.Take(),
              ElementsAre(R"(evt.playback.report "pause")", "evt.volume.report 35"));
}

TEST_F(ReporterTest, StandbyGivesOnePauseAndWakingGivesOnePlay) {
  // In standby at first: no playback report (the empty play status equals the empty initial
  // mark), everything else is reported with empty metadata.
  Read(Standby(), Vol("20"));
  EXPECT_THAT(
      capture.Take(),
      ElementsAre(R"(evt.metadata.report {"album":"","artist":"","track":""})",
                  R"(evt.playbackmode.report {"repeat":false,"repeat_one":false,"shuffle":false})",
                  "evt.volume.report 20", "evt.mute.report false"));

  reporter.NowPlaying(Playing("One"));
  // Contains, because waking also changes the metadata and the playback mode.
  EXPECT_THAT(capture.Take(), Contains(R"(evt.playback.report "play")"));
  reporter.NowPlaying(Standby());
  EXPECT_THAT(capture.Take(), Contains(R"(evt.playback.report "pause")"));
  reporter.NowPlaying(Standby());
  EXPECT_THAT(capture.Take(), IsEmpty());
}

TEST_F(ReporterTest, FullReportRequestRepeatsEveryValueOnce) {
  Read(Standby(), Vol("60", "true"));
  // Discards the first read's reports so that the next check sees only the requested ones.
  capture.Take();

  reporter.RequestAll();
  Read(Standby(), Vol("60", "true"));
  // Here standby does give a "pause", unlike on a first read: the request overrides the comparison
  // with the last mark.
  EXPECT_THAT(
      capture.Take(),
      ElementsAre(R"(evt.metadata.report {"album":"","artist":"","track":""})",
                  R"(evt.playback.report "pause")",
                  R"(evt.playbackmode.report {"repeat":false,"repeat_one":false,"shuffle":false})",
                  "evt.volume.report 60", "evt.mute.report true"));

  // One read uses up the request.
  Read(Standby(), Vol("60", "true"));
  EXPECT_THAT(capture.Take(), IsEmpty());
}

TEST_F(ReporterTest, UnreadableVolumeIsReportedOnceAsZero) {
  reporter.Volume(Vol("abc"));
  EXPECT_THAT(capture.Take(), ElementsAre("evt.volume.report 0", "evt.mute.report false"));
  reporter.Volume(Vol("abc"));
  EXPECT_THAT(capture.Take(), IsEmpty());
}

}  // namespace
}  // namespace vexo::speaker
