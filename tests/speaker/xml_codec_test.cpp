/*
 * Checks how a speaker's info, now-playing and volume answers are decoded into records, and how
 * those records are written to and read from the state file. The decoding tests hand a body and a
 * record to the document functions, whose returned error is true on failure, and then compare the
 * record or single fields. The encoding tests call the internal functions on a pugixml node and
 * compare the exact text. The last test joins both directions, so a field that one side handles
 * differently from the other shows up there. Each test builds its own records and shares no state
 * with the others.
 */
#include "speaker/xml_codec.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "speaker/internal/xml_binding.h"
#include "tests/speaker/fixtures.h"

namespace vexo::api {
namespace {

using testing::ReadFixture;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

TEST(DecodeInfoDocument, CapturedAnswerFillsEveryFieldVerbatim) {
  Player p;
  ASSERT_FALSE(DecodeInfoDocument(ReadFixture("info_two_network_entries.xml"), p));

  const std::string version = "27.0.3.46298.4608935 epdbuild.trunk.hepdswbld04.2021-10-06T16:35:02";
  Player want;
  want.XMLName = "info";
  // Text is the root's own character data, joined across its children. The twelve children
  // expected below (two of them networkInfo) each follow a line break and four spaces, and the
  // last line break stands before the closing tag.
  want.Text = Repeat("\n    ", 12) + "\n";
  want.DeviceID = "020000000001";
  want.Name = "My SoundTouch 1";
  want.Type = "SoundTouch 10";
  want.MargeAccountUUID = "0";
  want.Components.Text = "\n        \n        \n    ";
  // The same count one level down: three children per component give three runs of twelve spaces,
  // then eight before the closing tag.
  const std::string componentText = Repeat("\n            ", 3) + "\n        ";
  want.Components.Component = {
      {componentText, "SCM", version, "P0000000000000000000001"},
      {componentText, "PackagedProduct", version, "000000P00000001AE"},
  };
  want.MargeURL = "https://streaming.example.com";
  const std::string networkText = "\n        \n        \n    ";
  want.NetworkInfo = {
      {networkText, "SCM", "020000000001", "192.168.42.1"},
      {networkText, "SMSC", "060000000001", "192.168.42.1"},
  };
  want.ModuleType = "sm2";
  want.Variant = "rhino";
  want.VariantMode = "normal";
  want.CountryCode = "US";
  want.RegionCode = "US";
  // The whole record is compared, so a field not set in the expected one must still be empty after
  // decoding.
  EXPECT_EQ(p, want);
}

TEST(DecodeNowPlayingDocument, StandbyAnswerFillsSourceAndSelfClosedContentItem) {
  NowPlaying np;
  ASSERT_FALSE(DecodeNowPlayingDocument(ReadFixture("now_playing_standby.xml"), np));
  NowPlaying want;
  want.Source = "STANDBY";
  want.ContentItem.Source = "STANDBY";
  want.ContentItem.IsPresetable = "false";
  EXPECT_EQ(np, want);
}

TEST(DecodeNowPlayingDocument, StreamingAnswerFillsModelledFieldsAndSkipsTheRest) {
  NowPlaying np;
  ASSERT_FALSE(DecodeNowPlayingDocument(ReadFixture("now_playing_streaming.xml"), np));
  NowPlaying want;
  want.Source = "SPOTIFY";
  want.SourceAccount = "user@example.com";
  // The text has two runs of eight spaces, so two children, though itemName is the only one
  // modelled: a skipped child still leaves the whitespace around it in Text.
  want.ContentItem = {
      .Text = "\n        \n        \n    ",
      .Source = "SPOTIFY",
      .Type = "tracklisturl",
      .Location = "/playback/container/c3BvdGlmeTphcnRpc3Q6NkF5QVRHZzdtRGdCbFo0TjV1Tm9nMA==",
      .SourceAccount = "user@example.com",
      .IsPresetable = "true",
      .ItemName = "SYML",
  };
  want.Track = "In Between Breaths - Paris Unplugged";
  want.Artist = "SYML";
  want.Album = "Paris Unplugged";
  want.Art = {"https://i.scdn.co/image/ab67616d0000b273ca6f00df62ef197fdc8af79c", "IMAGE_PRESENT"};
  // The element's text comes first, then its total attribute. Both stay strings; the decoder does
  // no number conversion.
  want.Time = {"36", "210"};
  want.PlayStatus = "PLAY_STATE";
  want.ShuffleSetting = "SHUFFLE_OFF";
  want.RepeatSetting = "REPEAT_OFF";
  want.SeekSupported = {"", "true"};
  want.StreamType = "TRACK_ONDEMAND";
  want.TrackID = "spotify:track:3LX0dk3YT8cUgp7XxUJgTB";
  EXPECT_EQ(np, want);
}

// Decoding merges into the record it is given. An absent element leaves the old value, while a
// present but empty one such as skipEnabled overwrites "true" with "". The merge reaches into
// nested records: ContentItem is present without an itemName, so "Old" stays. A caller that wants
// only the new answer must pass a fresh record.
TEST(DecodeNowPlayingDocument, AbsentFieldsKeepTheirValuesAndPresentEmptyOnesAreCleared) {
  NowPlaying np;
  np.Artist = "X";
  np.SkipEnabled = "true";
  np.ContentItem.ItemName = "Old";
  np.Time = {"12", "300"};
  ASSERT_FALSE(DecodeNowPlayingDocument(
      R"(<np source="LOCAL"><skipEnabled/><ContentItem source="LOCAL"/></np>)", np));
  EXPECT_EQ(np.Source, "LOCAL");
  EXPECT_EQ(np.Artist, "X");
  EXPECT_EQ(np.SkipEnabled, "");
  EXPECT_EQ(np.ContentItem.Source, "LOCAL");
  EXPECT_EQ(np.ContentItem.ItemName, "Old");
  EXPECT_EQ(np.Time.Text, "12");
}

TEST(DecodeNowPlayingDocument, CharacterDataIsTheElementsOwnTextOnly) {
  struct Case {
    int line;
    std::string doc;
    std::string track;
  };
  // Text on both sides of a child is joined without the child's own, so " x " and " y " give two
  // spaces in the middle. A repeated element replaces the earlier value, and names are matched by
  // case.
  const Case cases[] = {
      {__LINE__, "<n><track>a &amp; b &#65;</track></n>", "a & b A"},
      {__LINE__, "<n><track>a<![CDATA[<b>]]>c</track></n>", "a<b>c"},
      {__LINE__, "<n><track> x <i>skip</i> y </track></n>", " x  y "},
      {__LINE__, "<n><track>a\r\nb</track></n>", "a\nb"},
      {__LINE__, "<n><track>first</track><track>last</track></n>", "last"},
      // Only direct children bind: a track inside ContentItem is not the track.
      {__LINE__, "<n><ContentItem><track>inner</track></ContentItem></n>", "keep"},
      {__LINE__, "<n><Track>case</Track></n>", "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    NowPlaying np;
    // A starting value tells an element that was not bound ("keep") from one that was bound to
    // other text.
    np.Track = "keep";
    EXPECT_FALSE(DecodeNowPlayingDocument(c.doc, np));
    EXPECT_EQ(np.Track, c.track);
  }
}

// The field takes the name of a child called nowPlaying, not that of the root, which is x here.
// The encoder writes such a child, so a record read back from its own output has this field set.
TEST(DecodeNowPlayingDocument, ElementNameChildSetsXMLNamePlaying) {
  NowPlaying np;
  ASSERT_FALSE(DecodeNowPlayingDocument("<x><nowPlaying/></x>", np));
  EXPECT_EQ(np.XMLNamePlaying, "nowPlaying");
}

// Lists grow where single fields are replaced: one entry already there plus two decoded gives
// three. Decoding twice into the same Player would therefore double its entries.
TEST(DecodeInfoDocument, ListsAppendInDocumentOrderToWhatIsThere) {
  Player p;
  p.NetworkInfo = {{"", "OLD", "m0", "10.0.0.9"}};
  ASSERT_FALSE(DecodeInfoDocument(
      R"(<info><networkInfo type="A"><ipAddress>10.0.0.1</ipAddress></networkInfo>)"
      R"(<networkInfo type="B"/><components><component><serialNumber>S</serialNumber>)"
      R"(</component></components></info>)",
      p));
  ASSERT_EQ(p.NetworkInfo.size(), 3u);
  EXPECT_EQ(p.NetworkInfo[0].Type, "OLD");
  EXPECT_EQ(p.NetworkInfo[1].Type, "A");
  EXPECT_EQ(p.NetworkInfo[1].IpAddress, "10.0.0.1");
  EXPECT_EQ(p.NetworkInfo[2].Type, "B");
  ASSERT_EQ(p.Components.Component.size(), 1u);
  EXPECT_EQ(p.Components.Component[0].SerialNumber, "S");
}

// The root name is checked before anything is stored, so neither the deviceID nor the name of the
// error page reaches the record.
TEST(DecodeInfoDocument, RootOtherThanInfoIsAnErrorAndChangesNothing) {
  Player p;
  p.Name = "Kitchen";
  const quonkit::Error err = DecodeInfoDocument(
      R"(<errors deviceID="X"><error value="1" name="N" severity="S">t</error></errors>)", p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "expected element type <info> but have <errors>");
  Player want;
  want.Name = "Kitchen";
  EXPECT_EQ(p, want);
}

TEST(DecodeDocuments, TellWhichSpeakerAnswered) {
  struct Case {
    int line;
    std::string body;
    bool volume;  // a /volume answer, else /now_playing
    std::string answeredBy;
  };
  const Case cases[] = {
      {__LINE__, ReadFixture("now_playing_streaming.xml"), false, "AABBCCDDEEFF"},
      {__LINE__, ReadFixture("now_playing_standby.xml"), false, "020000000001"},
      {__LINE__, ReadFixture("volume_target_ahead_no_mute_element.xml"), true, "AABBCCDDEEFF"},
      // An error page names its speaker too.
      {__LINE__, R"(<errors deviceID="C0FFEE000001"><error value="401" name="X"/></errors>)", false,
       "C0FFEE000001"},
      {__LINE__, "<volume><targetvolume>3</targetvolume></volume>", true, ""},
      {__LINE__, "<nowPlaying source=\"AUX\"/>", false, ""},
      {__LINE__, "not xml", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The starting value shows that the decoder writes this result each time: a body that names no
    // speaker, or is no XML at all, must clear it to "". The decoder's own error is ignored below
    // because some of these bodies are meant to fail.
    std::string answeredBy = "stale";
    if (c.volume) {
      Volume v;
      (void)DecodeVolumeDocument(c.body, v, &answeredBy);
    } else {
      NowPlaying np;
      (void)DecodeNowPlayingDocument(c.body, np, &answeredBy);
    }
    EXPECT_EQ(answeredBy, c.answeredBy);
  }
}

// The info decoder would refuse the last two bodies for their root name alone. The now-playing
// decoder takes other root names, as the tests above show, so there the syntax fault itself has to
// give the error.
TEST(DecodeDocuments, MalformedOrEmptyBodiesAreErrors) {
  const std::string bodies[] = {"", "   ", "not xml", "<volume><targetvolume>1</volume>",
                                "<volume deviceID=\"D\"><targetvolume>12</targetvolume><actual"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Player p;
    NowPlaying np;
    Volume v;
    EXPECT_TRUE(DecodeInfoDocument(body, p));
    EXPECT_TRUE(DecodeNowPlayingDocument(body, np));
    EXPECT_TRUE(DecodeVolumeDocument(body, v));
  }
}

// Unlike a wrong root, a syntax fault does not leave the record untouched: what was parsed before
// it has already been stored. Callers must look at the error before they use the values. What
// becomes of the cut-off actualvolume is left open here.
TEST(DecodeVolumeDocument, FieldsBeforeASyntaxFaultAreKept) {
  Volume v;
  const quonkit::Error err = DecodeVolumeDocument(
      R"(<volume deviceID="D"><targetvolume>12</targetvolume><actualvolume>1)", v);
  ASSERT_TRUE(err);
  EXPECT_EQ(v.DeviceIDVolume, "D");
  EXPECT_EQ(v.Targetvolume, "12");
}

TEST(DecodeVolumeDocument, AnswerFillsEveryField) {
  Volume v;
  ASSERT_FALSE(DecodeVolumeDocument(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<volume deviceID=\"D1\">\n  "
      "<targetvolume>35</targetvolume>\n  <actualvolume>30</actualvolume>\n  "
      "<muteenabled>false</muteenabled>\n</volume>",
      v));
  // The first member stays empty because the document has no child named volume inside its root.
  // The second is the whitespace around the three fields, joined.
  EXPECT_EQ(v, (Volume{"", "\n  \n  \n  \n", "D1", "35", "30", "false"}));
}

// The state file's form of the records.
std::string Encode(void (*encode)(pugi::xml_node)) {
  pugi::xml_document doc;
  // The document itself is the parent, so the record becomes the root element. The parameter is a
  // plain function pointer, so the lambdas passed in cannot capture anything.
  encode(doc);
  std::ostringstream out;
  // Raw format adds no whitespace that could be mistaken for the record's Text, and empty elements
  // are written as a pair of tags, which the expected strings rely on.
  doc.save(out, "",
           pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags);
  return out.str();
}

// The record's Text goes out in one piece after the empty name element, wherever it stood in the
// answer. Decoding joins all the pieces, so the value survives although its position does not.
TEST(EncodeVolume, WritesAttributesThenEmptyNameElementThenFieldsInOrder) {
  const std::string got = Encode([](pugi::xml_node parent) {
    internal::EncodeVolume(parent, Volume{"", " ", "D1", "35", "", "false"});
  });
  EXPECT_EQ(got, R"(<volume deviceID="D1"><volume></volume> <targetvolume>35</targetvolume>)"
                 R"(<actualvolume></actualvolume><muteenabled>false</muteenabled></volume>)");
}

// Empty values are written too. Read back, a present but empty element clears a field, where a
// missing one would leave the old value standing.
TEST(EncodeNowPlaying, EmptyRecordWritesEveryAttributeAndElement) {
  const std::string got =
      Encode([](pugi::xml_node parent) { internal::EncodeNowPlaying(parent, NowPlaying{}); });
  EXPECT_EQ(got,
            R"(<nowPlaying source="" sourceAccount=""><nowPlaying></nowPlaying>)"
            R"(<ContentItem source="" type="" location="" sourceAccount="" isPresetable="">)"
            R"(<itemName></itemName></ContentItem><track></track><artist></artist>)"
            R"(<album></album><stationName></stationName><art artImageStatus=""></art>)"
            R"(<time total=""></time><skipEnabled></skipEnabled><playStatus></playStatus>)"
            R"(<shuffleSetting></shuffleSetting><repeatSetting></repeatSetting>)"
            R"(<skipPreviousEnabled></skipPreviousEnabled><seekSupported value="">)"
            R"(</seekSupported><account subscriptionType=""></account><streamType></streamType>)"
            R"(<trackID></trackID></nowPlaying>)");
}

// NetworkInfo is empty and leaves no trace, while an empty single field still gets its element.
// The root is written as info although XMLName is not set, and no empty name element follows it as
// in the other two records.
TEST(EncodePlayer, WritesListsInOrderAndNoElementForAnEmptyList) {
  const std::string got = Encode([](pugi::xml_node parent) {
    Player q;
    q.DeviceID = "D";
    q.Components.Component = {{"", "SCM", "1.0", "S1"}};
    internal::EncodePlayer(parent, q);
  });
  EXPECT_EQ(got,
            R"(<info deviceID="D"><name></name><type></type><margeAccountUUID></margeAccountUUID>)"
            R"(<components><component><componentCategory>SCM</componentCategory>)"
            R"(<softwareVersion>1.0</softwareVersion><serialNumber>S1</serialNumber></component>)"
            R"(</components><margeURL></margeURL><moduleType></moduleType><variant></variant>)"
            R"(<variantMode></variantMode><countryCode></countryCode><regionCode></regionCode>)"
            R"(</info>)");
}

// Encodes the records as the state file does, then reads them back the way the state file is
// read.
TEST(StateFileEncoding, RecordsRoundTrip) {
  Player player;
  ASSERT_FALSE(DecodeInfoDocument(ReadFixture("info_two_network_entries.xml"), player));
  Player second = player;
  // The second player covers what the captured one lacks: characters that need escaping, no text
  // of its own and an empty list.
  second.DeviceID = "B & <C>";
  second.Text = "";
  second.NetworkInfo.clear();
  NowPlaying np;
  ASSERT_FALSE(DecodeNowPlayingDocument(ReadFixture("now_playing_streaming.xml"), np));
  np.XMLNamePlaying = "nowPlaying";  // what reading the written empty child gives
  // A text of whitespace alone and a quote inside an attribute must both survive writing and
  // parsing.
  np.Account = {"\t", "PREMIUM \"x\""};
  // The first member has to be "volume", since reading the written empty child sets it; with ""
  // the final comparison would fail.
  Volume volume{"volume", "\n ", "D1", "35", "30", "false"};

  pugi::xml_document doc;
  pugi::xml_node states = doc.append_child("States");
  internal::EncodePlayer(states, player);
  internal::EncodePlayer(states, second);
  internal::EncodeNowPlaying(states, np);
  internal::EncodeVolume(states, volume);
  std::ostringstream out;
  // Here empty elements may be written in the short self-closed form, so reading must treat that
  // as present and empty as well.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);

  pugi::xml_document read;
  // pugixml's default flags drop text that is only whitespace, which would lose values such as the
  // volume's "\n ". The comparisons below hold only if these flags keep it.
  ASSERT_TRUE(read.load_string(out.str().c_str(), internal::kParseFlags));
  std::vector<Player> players;
  NowPlaying npBack;
  Volume volumeBack;
  for (pugi::xml_node info : read.document_element().children("info")) {
    // Each info element gets a fresh Player. Reusing one would append the second player's
    // components to the first's.
    internal::DecodePlayer(info, players.emplace_back());
  }
  // The lookup sees direct children of States only, so it finds the record and not the empty
  // element of the same name inside it.
  internal::DecodeNowPlaying(read.document_element().child("nowPlaying"), npBack);
  internal::DecodeVolume(read.document_element().child("volume"), volumeBack);
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[0], player);
  EXPECT_EQ(players[1], second);
  EXPECT_EQ(npBack, np);
  EXPECT_EQ(volumeBack, volume);
}

}  // namespace
}  // namespace vexo::api
