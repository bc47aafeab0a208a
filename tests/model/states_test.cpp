/*
 * Checks how a States record is written as XML and read back, and how it is created, loaded and
 * saved as data/state.xml under a work folder. Filled supplies the reference record: encoding
 * tests look at its text, and decoding tests compare whole records after a small known change. The
 * file tests go through NewStates first, since it sets the path and copies a missing file from the
 * defaults, and then call LoadFromFile or SaveToFile. Several also pin the exact error text, log
 * output or file mode.
 */
#include "model/states.h"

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

// The complete captured output, with level prefix and newline, so an additional log line would
// fail the comparison too.
constexpr char kCopyLine[] = "info: State file doesn't exist.Loading default state\n";
api::Player Speaker(const std::string& id, const std::string& ip) {
  api::Player p;
  p.XMLName = "info";  // what decoding records
  p.DeviceID = id;
  p.Name = "Speaker " + id;
  p.Type = "SoundTouch 10";
  p.Components.Component = {{"", "SCM", "27.0.6", "I62"}, {"", "PackagedProduct", "", "069"}};
  p.NetworkInfo = {{"", "SCM", "a0:b1", ip}, {"", "SMSC", "a0:b2", ip}};
  p.CountryCode = "DE";
  return p;
}

// Every kind of field set, with the markers that decoding records.
States Filled() {
  States s;
  s.LogFile = "/var/log/vexo.log";
  s.LogLevel = "debug";
  s.LogFormat = "json";
  s.WorkDir = "/opt/vexo";
  s.ConfiguredAt = "2024-05-01T10:00:00+02:00";
  // Holds markup characters to exercise escaping: in element text <, > and & become entities,
  // while the double quotes are written unchanged.
  s.ConfiguredBy = "a<b>&\"c\"";
  s.Player = {Speaker("A1", "192.168.1.10"), Speaker("B2", "192.168.1.11")};
  s.NowPlaying.XMLNamePlaying = "nowPlaying";
  s.NowPlaying.Source = "LOCAL";
  s.NowPlaying.ContentItem.Source = "LOCAL";
  s.NowPlaying.ContentItem.ItemName = "Radio";
  s.NowPlaying.Track = "Song";
  s.NowPlaying.Art.ArtImageStatus = "IMAGE_PRESENT";
  s.NowPlaying.Art.Text = "http://art";
  s.NowPlaying.Time = {"12", "240"};
  s.NowPlaying.PlayStatus = "PLAY_STATE";
  s.Volume.XMLNameVolume = "volume";
  s.Volume.DeviceIDVolume = "A1";
  s.Volume.Targetvolume = "25";
  s.Volume.Actualvolume = "25";
  s.Volume.Muteenabled = "false";
  return s;
}

// A default record still writes its elements and attributes with empty values. Speakers are the
// exception: with none in the list, no info element appears between ConfiguredBy and nowPlaying.
TEST(StatesEncodeXml, WritesTheWholeDocumentEvenWhenEverythingIsEmpty) {
  EXPECT_EQ(
      States().EncodeXml(),
      "<States><LogFile></LogFile><LogLevel></LogLevel><LogFormat></LogFormat><WorkDir></WorkDir>"
      "<ConfiguredAt></ConfiguredAt><ConfiguredBy></ConfiguredBy>"
      "<nowPlaying source=\"\" sourceAccount=\"\"><nowPlaying></nowPlaying>"
      "<ContentItem source=\"\" type=\"\" location=\"\" sourceAccount=\"\" isPresetable=\"\">"
      "<itemName></itemName></ContentItem><track></track><artist></artist><album></album>"
      "<stationName></stationName><art artImageStatus=\"\"></art><time total=\"\"></time>"
      "<skipEnabled></skipEnabled><playStatus></playStatus><shuffleSetting></shuffleSetting>"
      "<repeatSetting></repeatSetting><skipPreviousEnabled></skipPreviousEnabled>"
      "<seekSupported value=\"\"></seekSupported><account subscriptionType=\"\"></account>"
      "<streamType></streamType><trackID></trackID></nowPlaying>"
      "<volume deviceID=\"\"><volume></volume><targetvolume></targetvolume>"
      "<actualvolume></actualvolume><muteenabled></muteenabled></volume></States>");
}

TEST(StatesEncodeXml, WritesTextElementsFirstThenOneInfoPerSpeakerInOrder) {
  States s = Filled();
  s.Player.push_back(Speaker("C3", "192.168.1.12"));
  const std::string text = s.EncodeXml();
  // Searching backwards from position 0 can match only at 0, so this is a starts-with check.
  EXPECT_EQ(text.rfind("<States><LogFile>/var/log/vexo.log</LogFile><LogLevel>debug</LogLevel>"
                       "<LogFormat>json</LogFormat><WorkDir>/opt/vexo</WorkDir>"
                       "<ConfiguredAt>2024-05-01T10:00:00+02:00</ConfiguredAt>"
                       "<ConfiguredBy>a&lt;b&gt;&amp;\"c\"</ConfiguredBy><info deviceID=\"A1\">",
                       0),
            0u)
      << text;
  const size_t a = text.find("<info deviceID=\"A1\">");
  const size_t b = text.find("<info deviceID=\"B2\">");
  const size_t c = text.find("<info deviceID=\"C3\">");
  const size_t np = text.find("<nowPlaying source=");
  const size_t vol = text.find("<volume deviceID=");
  // A failed find gives npos, the largest size_t, so each comparison also proves that its left
  // side was found. Only vol is never on the left, hence its separate check.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, np);
  EXPECT_LT(np, vol);
  EXPECT_NE(vol, std::string::npos);
  // Each of the two closing tags is 9 characters long, which makes the 18.
  EXPECT_EQ(text.substr(text.size() - 18), "</volume></States>");

  States back;
  ASSERT_FALSE(back.DecodeXml(text));
  ASSERT_EQ(back.Player.size(), 3u);
  EXPECT_EQ(back.Player[0].DeviceID, "A1");
  EXPECT_EQ(back.Player[1].DeviceID, "B2");
  EXPECT_EQ(back.Player[2].DeviceID, "C3");
  EXPECT_EQ(back, s);
}

TEST(StatesEncodeXml, WritesNoInfoElementForAnEmptySpeakerList) {
  States s = Filled();
  s.Player.clear();
  const std::string text = s.EncodeXml();
  EXPECT_EQ(text.find("<info"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("</ConfiguredBy><nowPlaying "));
  // The two records differ only in their speakers, so the list alone decides the result here; the
  // other filled fields do not make a record configured.
  EXPECT_FALSE(s.IsConfigured());
  EXPECT_TRUE(Filled().IsConfigured());
}

TEST(StatesDecodeXml, MatchesElementsByNameKeepingWhatIsAbsent) {
  struct Case {
    int line;
    const char* text;
    // Turns a filled record into the expected one. The lambdas capture nothing, so they convert to
    // a plain function pointer.
    void (*change)(States& want);
  };
  // Each text is decoded over a filled record. The root's name is not checked, an absent element
  // keeps the old value and an empty one clears it. A LogFile inside an unknown element is
  // ignored, and text inside an unknown child is dropped, so f<b>x</b>g gives "fg". Element order
  // does not matter either: volume may come before ConfiguredBy.
  const Case cases[] = {
      {__LINE__, "<States/>", [](States&) {}},
      {__LINE__, "<States></States>", [](States&) {}},
      {__LINE__, "<Other><LogLevel>trace</LogLevel></Other>",
       [](States& s) { s.LogLevel = "trace"; }},
      {__LINE__, "<States><WorkDir></WorkDir></States>", [](States& s) { s.WorkDir = ""; }},
      {__LINE__,
       "<States><Unknown><LogFile>x</LogFile></Unknown><LogFile>f<b>x</b>g</LogFile></States>",
       [](States& s) { s.LogFile = "fg"; }},
      {__LINE__, "<States><LogFormat><![CDATA[a<b]]></LogFormat></States>",
       [](States& s) { s.LogFormat = "a<b"; }},
      {__LINE__,
       "<States><volume><targetvolume>5</targetvolume></volume><ConfiguredBy>x</ConfiguredBy>"
       "<info deviceID=\"C3\"/></States>",
       [](States& s) {
         s.Volume.Targetvolume = "5";
         s.ConfiguredBy = "x";
         // A decoded speaker is appended to those already held, giving A1, B2, C3. A caller who
         // wants only the document's speakers must start with an empty list.
         api::Player p;
         p.XMLName = "info";
         p.DeviceID = "C3";
         s.Player.push_back(p);
       }},
      {__LINE__, "<States><nowPlaying source=\"STANDBY\"><track>T</track></nowPlaying></States>",
       [](States& s) {
         // Nested records are merged as well: PlayStatus, Art and the other fields not named in
         // the text keep their filled values.
         s.NowPlaying.Source = "STANDBY";
         s.NowPlaying.Track = "T";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    States got = Filled();
    States want = Filled();
    c.change(want);
    quonkit::Error err = got.DecodeXml(c.text);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(got, want);
  }
}

TEST(StatesDecodeXml, FailsOnABadDocumentAndLeavesTheRecordAlone) {
  // The third and fifth texts are well formed until they break off or close the wrong tag. The
  // third has a complete LogFile before the error, so values read up to that point must not reach
  // the record.
  for (const char* text : {"", "not xml", "<States><LogFile>x</LogFile>", "<States></Other>",
                           "<States><info deviceID=\"A\"></States>"}) {
    SCOPED_TRACE(text);
    States got = Filled();
    quonkit::Error err = got.DecodeXml(text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("xml: ", 0), 0u) << err.Text();
    EXPECT_EQ(got, Filled());
  }
}

TEST(NewStates, FixesThePathAndCopiesAMissingFileFromTheDefaults) {
  WorkDir w;
  // Fixes the mask so that the 0644 expected below does not depend on the environment running the
  // test.
  ScopedUmask mask(022);
  WriteText(w.dir / "defaults/state.xml", "<States><LogLevel>x</LogLevel></States>");
  const fs::path old = fs::current_path();
  fs::current_path(w.dir.Path());
  LogCapture log;
  auto [states, err] = NewStates("./");
  // The current folder belongs to the whole process. It is restored before the first ASSERT,
  // because a failing ASSERT returns from the test and would leave later tests in the temporary
  // folder.
  fs::current_path(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(log.Dump(), kCopyLine);
  // The path is normalised, so "./" leaves no trace in it, while WorkDir keeps the text exactly as
  // given.
  EXPECT_EQ(states.Path(), "data/state.xml");
  EXPECT_EQ(states.WorkDir, "./");
  EXPECT_EQ(states.LogLevel, "") << "not loaded yet";
  EXPECT_EQ(ReadText(w.dir / "data/state.xml"), "<States><LogLevel>x</LogLevel></States>");
  EXPECT_EQ(ModeOf(w.dir / "data/state.xml"), 0644);
}

TEST(NewStates, LeavesAnExistingFileAloneAndLogsNothing) {
  WorkDir w;
  WriteText(w.dir / "data/state.xml", "<States/>");
  // The defaults differ from the existing file, so an unwanted copy would show in the final
  // comparison.
  WriteText(w.dir / "defaults/state.xml", "<States><LogLevel>x</LogLevel></States>");
  LogCapture log;
  auto [states, err] = NewStates(w.dir.Path());
  ASSERT_FALSE(err);
  EXPECT_EQ(states.Path(), w.dir / "data/state.xml");
  EXPECT_EQ(log.Dump(), "");
  EXPECT_EQ(ReadText(w.dir / "data/state.xml"), "<States/>");
}

TEST(NewStates, ReturnsTheCopyError) {
  WorkDir w;
  // A folder where the default file belongs makes the copy fail at its source.
  fs::create_directory(w.dir / "defaults/state.xml");
  LogCapture log;
  auto [states, err] = NewStates(w.dir.Path());
  EXPECT_EQ(err.Text(), (w.dir / "defaults/state.xml") + " is not a regular file");
  // The message is logged before the copy is tried, so it appears even though the copy fails.
  EXPECT_EQ(log.Dump(), kCopyLine);
  EXPECT_FALSE(fs::exists(w.dir / "data/state.xml"));

  fs::remove(w.dir / "defaults/state.xml");
  WriteText(w.dir / "defaults/state.xml", "<States/>");
  // Now the source is good and the destination folder is gone, so the error comes from opening the
  // target. fs::remove throws on a folder that is not empty, so this step also needs the failed
  // copy to have left nothing behind.
  fs::remove(w.dir / "data");
  auto [again, againErr] = NewStates(w.dir.Path());
  EXPECT_EQ(againErr.Text(), "open " + (w.dir / "data/state.xml") + ": no such file or directory");
}

TEST(StatesLoadFromFile, ReadsTheFileAndReturnsTheReadError) {
  WorkDir w;
  WriteText(w.dir / "data/state.xml", Filled().EncodeXml());
  auto [states, newErr] = NewStates(w.dir.Path());
  ASSERT_FALSE(newErr);
  ASSERT_FALSE(states.LoadFromFile());
  States want = Filled();
  EXPECT_EQ(states.Player, want.Player);
  EXPECT_EQ(states.WorkDir, "/opt/vexo") << "the file's value replaces the work folder";
  EXPECT_EQ(states.Path(), w.dir / "data/state.xml");

  // Removed only after NewStates has run, because NewStates itself looks for the file and would
  // try to copy the defaults.
  fs::remove(w.dir / "data/state.xml");
  EXPECT_EQ(states.LoadFromFile().Text(),
            "open " + (w.dir / "data/state.xml") + ": no such file or directory");
}

TEST(StatesSaveToFile, StampsTheRecordAndWritesAReadableFile) {
  WorkDir w;
  // This mask would cut a newly created file down to 0600 at most. The 0664 expected below
  // therefore holds only if saving sets the mode explicitly rather than relying on creation.
  ScopedUmask mask(077);
  WriteText(w.dir / "data/state.xml", "<States/>");
  auto [states, newErr] = NewStates(w.dir.Path());
  ASSERT_FALSE(newErr);
  const States filled = Filled();
  // Copied field by field so that states keeps what NewStates set, such as WorkDir, which the
  // filled record holds as "/opt/vexo".
  states.Player = filled.Player;
  states.NowPlaying = filled.NowPlaying;
  states.Volume = filled.Volume;

  ASSERT_FALSE(states.SaveToFile());
  EXPECT_EQ(states.ConfiguredBy, "auto");
  EXPECT_THAT(states.ConfiguredAt, MatchesRegex(kStampPattern));
  const std::string text = ReadText(w.dir / "data/state.xml");
  // The stamp goes into the record before it is encoded, so encoding it again after the save gives
  // exactly the bytes on disk.
  EXPECT_EQ(text, states.EncodeXml());
  EXPECT_THAT(text, HasSubstr("<ConfiguredAt>" + states.ConfiguredAt +
                              "</ConfiguredAt><ConfiguredBy>auto</ConfiguredBy>"));
  EXPECT_EQ(text.rfind("<States>", 0), 0u) << "no declaration";
  EXPECT_EQ(ModeOf(w.dir / "data/state.xml"), 0664);

  auto [again, againErr] = NewStates(w.dir.Path());
  ASSERT_FALSE(againErr);
  ASSERT_FALSE(again.LoadFromFile());
  // Starts from a fresh record, so the equality covers the whole trip through the file, including
  // the stamp and the name markers that decoding sets.
  EXPECT_EQ(again, states);
}

TEST(StatesSaveToFile, KeepsTheNewStampWhenTheWriteFails) {
  WorkDir w;
  WriteText(w.dir / "data/state.xml", "<States/>");
  auto [states, newErr] = NewStates(w.dir.Path());
  ASSERT_FALSE(newErr);
  // With its folder gone the file cannot be written, which forces the error path.
  fs::remove_all(w.dir / "data");
  EXPECT_TRUE(states.SaveToFile());
  // A failed save does not roll the stamp back, so after an error the record in memory can be
  // newer than the file.
  EXPECT_EQ(states.ConfiguredBy, "auto");
  EXPECT_THAT(states.ConfiguredAt, MatchesRegex(kStampPattern));
}

TEST(ShippedDefaults, StateDecodesToAnEmptyRecord) {
  WorkDir w;
  // The macro is a string literal that the compiler joins with the file name. Placing the shipped
  // file among the defaults makes NewStates copy it just as on a first start.
  fs::copy_file(VEXO_DEFAULTS_DIR "/state.xml", w.dir / "defaults/state.xml");
  LogCapture log;
  auto [states, newErr] = NewStates(w.dir.Path());
  ASSERT_FALSE(newErr) << newErr.Text();
  ASSERT_FALSE(states.LoadFromFile());
  EXPECT_FALSE(states.IsConfigured());
  // Decoding an empty WorkDir element clears the field, so the folder surviving the load shows
  // that the shipped file has no such element.
  EXPECT_EQ(states.WorkDir, w.dir.Path());
  EXPECT_EQ(states.ConfiguredAt, "");
}

}  // namespace
}  // namespace vexo::model
