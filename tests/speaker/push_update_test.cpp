/*
 * Checks how DecodePushFrame turns the text of one push frame into a PushFrame, which holds the
 * sender's device id and a list of updates in document order, or into an error. Frames come from
 * fixtures or are built by wrapping inner XML in an updates envelope. Two tests run the same
 * record through the polling decoder and expect an equal result; the others use literal
 * expectations, largely in tables looped over case by case. The tests share no state, so they can
 * run in any order.
 */
#include "speaker/push_update.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speaker/xml_codec.h"
#include "tests/speaker/fixtures.h"

namespace vexo::api {
namespace {

using Kind = PushUpdate::Kind;

// XML allows a declaration only at the very start of a document, so it is put in front of the
// envelope once and has to be cut from any answer nested inside.
constexpr const char* kDecl = R"(<?xml version="1.0" encoding="UTF-8" ?>)";

using testing::ReadFixture;

// A speaker answer's root element as a push update carries it: the same element inside
// <updates><kind>, without the XML declaration.
std::string Updates(const std::string& inner, const std::string& deviceId = "AABBCCDDEEFF") {
  // Both strings are pasted in unescaped, so the caller decides whether the frame is well formed;
  // the error test relies on that to build broken ones.
  return std::string(kDecl) + "<updates deviceID=\"" + deviceId + "\">" + inner + "</updates>";
}

std::string WithoutDecl(std::string doc) {
  // The + 2 skips the "?>" itself. The document must have a declaration: without one, find gives
  // npos, npos + 2 wraps to 1, and just the first character would be dropped.
  return doc.substr(doc.find("?>") + 2);
}

// Reduces a frame to its kinds in order, so one comparison checks the number, the order and the
// kind of the updates.
std::vector<Kind> Kinds(const PushFrame& frame) {
  std::vector<Kind> kinds;
  for (const PushUpdate& u : frame.updates) {
    kinds.push_back(u.kind);
  }
  return kinds;
}

TEST(DecodePushFrame, NowPlayingUpdateDecodesLikeAPollingRead) {
  for (const char* fixture : {"now_playing_streaming.xml", "now_playing_standby.xml"}) {
    SCOPED_TRACE(fixture);
    const std::string answer = ReadFixture(fixture);
    // Declared inside the loop so that the second fixture does not start from the values of the
    // first.
    NowPlaying polled;
    ASSERT_FALSE(DecodeNowPlayingDocument(answer, polled));

    auto [frame, err] = DecodePushFrame(
        Updates("<nowPlayingUpdated>" + WithoutDecl(answer) + "</nowPlayingUpdated>"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(frame.deviceId, "AABBCCDDEEFF");
    // Fatal on purpose: the lines below index updates[0].
    ASSERT_EQ(frame.updates.size(), 1u);
    EXPECT_EQ(frame.updates[0].kind, Kind::kNowPlaying);
    EXPECT_EQ(frame.updates[0].element, "nowPlayingUpdated");
    EXPECT_EQ(frame.updates[0].nowPlaying, polled);
  }
}

// The first frame sets an artist and a play status, the second just a source. If a record were
// reused between calls, the leftover "X" would make the last comparison fail.
TEST(DecodePushFrame, EveryUpdateDecodesIntoAFreshRecord) {
  auto [playing, err1] = DecodePushFrame(
      Updates(R"(<nowPlayingUpdated><nowPlaying source="SPOTIFY"><artist>X</artist>)"
              "<playStatus>PLAY_STATE</playStatus></nowPlaying></nowPlayingUpdated>"));
  ASSERT_FALSE(err1);
  EXPECT_EQ(playing.updates.at(0).nowPlaying.Artist, "X");
  auto [standby, err2] = DecodePushFrame(
      Updates(R"(<nowPlayingUpdated><nowPlaying source="STANDBY" /></nowPlayingUpdated>)"));
  ASSERT_FALSE(err2);
  NowPlaying want;
  want.Source = "STANDBY";
  EXPECT_EQ(standby.updates.at(0).nowPlaying, want);
}

TEST(DecodePushFrame, VolumeUpdateDecodesLikeAPollingRead) {
  const std::string volume =
      "<volume><targetvolume>31</targetvolume><actualvolume>30</actualvolume>"
      "<muteenabled>true</muteenabled></volume>";
  Volume polled;
  ASSERT_FALSE(DecodeVolumeDocument(volume, polled));
  auto [frame, err] = DecodePushFrame(Updates("<volumeUpdated>" + volume + "</volumeUpdated>"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(Kinds(frame), std::vector<Kind>{Kind::kVolume});
  EXPECT_EQ(frame.updates[0].volume, polled);
  // Literal values as well, because comparing with the polling result alone would also pass if
  // both decoders left the fields empty. The 31 against an actualvolume of 30 shows which element
  // was read, and values stay text.
  EXPECT_EQ(frame.updates[0].volume.Targetvolume, "31");
  EXPECT_EQ(frame.updates[0].volume.Muteenabled, "true");
}

TEST(DecodePushFrame, TellsEveryKindOfFrame) {
  struct Case {
    // Printed by SCOPED_TRACE, so a failure points at its row in the table.
    int line;
    std::string text;
    std::vector<Kind> kinds;
    std::string element;  // of the first update
    // Empty for frames whose root is not an updates element.
    std::string deviceId;
  };
  const std::string id = "AABBCCDDEEFF";
  // A volume update counts as kEmptyVolume when either targetvolume or muteenabled is missing: 5
  // with no mute state is as empty as no record at all. An empty nowPlayingUpdated has no such
  // kind of its own and is kIgnored.
  const Case cases[] = {
      {__LINE__,
       R"(<SoundTouchSdkInfo serverVersion="4" serverBuild="trunk r42017 v4" />)",
       {Kind::kBanner},
       "SoundTouchSdkInfo",
       ""},
      {__LINE__,
       std::string(kDecl) + R"(<SoundTouchSdkInfo serverVersion="4"/>)",
       {Kind::kBanner},
       "SoundTouchSdkInfo",
       ""},
      // Some firmware sends the volume update empty, or with half a record.
      {__LINE__, Updates("<volumeUpdated />"), {Kind::kEmptyVolume}, "volumeUpdated", id},
      {__LINE__,
       Updates("<volumeUpdated></volumeUpdated>"),
       {Kind::kEmptyVolume},
       "volumeUpdated",
       id},
      {__LINE__,
       Updates("<volumeUpdated><volume /></volumeUpdated>"),
       {Kind::kEmptyVolume},
       "volumeUpdated",
       id},
      {__LINE__,
       Updates("<volumeUpdated><volume><actualvolume>5</actualvolume>"
               "<muteenabled>false</muteenabled></volume></volumeUpdated>"),
       {Kind::kEmptyVolume},
       "volumeUpdated",
       id},
      {__LINE__,
       Updates("<volumeUpdated><volume><targetvolume>5</targetvolume></volume></volumeUpdated>"),
       {Kind::kEmptyVolume},
       "volumeUpdated",
       id},
      // Updates that carry nothing the hub is told about.
      {__LINE__,
       Updates(R"(<connectionStateUpdated state="NETWORK_WIFI_CONNECTED" up="true" />)"),
       {Kind::kIgnored},
       "connectionStateUpdated",
       id},
      {__LINE__,
       Updates("<presetsUpdated><presets /></presetsUpdated>"),
       {Kind::kIgnored},
       "presetsUpdated",
       id},
      {__LINE__,
       Updates("<recentsUpdated><recents /></recentsUpdated>"),
       {Kind::kIgnored},
       "recentsUpdated",
       id},
      {__LINE__,
       Updates("<nowSelectionUpdated><preset id=\"1\" /></nowSelectionUpdated>"),
       {Kind::kIgnored},
       "nowSelectionUpdated",
       id},
      {__LINE__,
       Updates("<zoneUpdated><zone /></zoneUpdated>"),
       {Kind::kIgnored},
       "zoneUpdated",
       id},
      {__LINE__, Updates("<groupUpdated />"), {Kind::kIgnored}, "groupUpdated", id},
      {__LINE__, Updates("<bassUpdated />"), {Kind::kIgnored}, "bassUpdated", id},
      {__LINE__, Updates("<infoUpdated />"), {Kind::kIgnored}, "infoUpdated", id},
      {__LINE__, Updates("<sourcesUpdated />"), {Kind::kIgnored}, "sourcesUpdated", id},
      {__LINE__,
       Updates(R"(<userActivityUpdate deviceID="AABBCCDDEEFF" />)"),
       {Kind::kIgnored},
       "userActivityUpdate",
       id},
      {__LINE__,
       Updates(R"(<errorUpdate><error value="1" name="X" /></errorUpdate>)"),
       {Kind::kIgnored},
       "errorUpdate",
       id},
      {__LINE__, Updates("<nowPlayingUpdated />"), {Kind::kIgnored}, "nowPlayingUpdated", id},
      {__LINE__, "<somethingElse />", {Kind::kIgnored}, "somethingElse", ""},
      {__LINE__, Updates(""), {}, "", id},
      // Two in one frame, in document order.
      {__LINE__,
       Updates("<volumeUpdated />" + std::string("<nowPlayingUpdated><nowPlaying source=\"AUX\"/>"
                                                 "</nowPlayingUpdated>")),
       {Kind::kEmptyVolume, Kind::kNowPlaying},
       "volumeUpdated",
       id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [frame, err] = DecodePushFrame(c.text);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Kinds(frame), c.kinds);
    EXPECT_EQ(frame.deviceId, c.deviceId);
    // An envelope without children decodes without error to no updates, so there is no first
    // element to look at.
    if (!frame.updates.empty()) {
      EXPECT_EQ(frame.updates[0].element, c.element);
    }
  }
}

TEST(DecodePushFrame, NamesTheSpeakerOfTheFrameAndOfEveryUpdate) {
  struct Case {
    int line;
    std::string text;
    std::string frameId;
    // One entry per update in document order; "" means that neither the update nor its record
    // names a device.
    std::vector<std::string> updateIds;
  };
  // An id on the update element wins over one on the record inside, so ONE beats TWO; without the
  // former, the record's OTHER is used. The frame's id is not copied down: two bare updates give
  // "" twice.
  const Case cases[] = {
      // Children carrying their own device id, on the element and on the record inside.
      {__LINE__,
       ReadFixture("push/two_updates_child_ids.xml"),
       "C0FFEE000307",
       {"C0FFEE000307", "C0FFEE000307"}},
      {__LINE__, ReadFixture("push/user_activity.xml"), "C0FFEE000402", {""}},
      {__LINE__,
       Updates("<volumeUpdated><volume deviceID=\"OTHER\"><targetvolume>3</targetvolume>"
               "<muteenabled>false</muteenabled></volume></volumeUpdated>"),
       "AABBCCDDEEFF",
       {"OTHER"}},
      {__LINE__,
       Updates("<nowPlayingUpdated deviceID=\"ONE\"><nowPlaying deviceID=\"TWO\"/>"
               "</nowPlayingUpdated>"),
       "AABBCCDDEEFF",
       {"ONE"}},
      {__LINE__, Updates("<volumeUpdated/><recentsUpdated/>"), "AABBCCDDEEFF", {"", ""}},
      {__LINE__, "<updates><volumeUpdated/></updates>", "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [frame, err] = DecodePushFrame(c.text);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(frame.deviceId, c.frameId);
    std::vector<std::string> ids;
    for (const PushUpdate& u : frame.updates) {
      ids.push_back(u.deviceId);
    }
    EXPECT_EQ(ids, c.updateIds);
  }
}

TEST(DecodePushFrame, TextThatIsNoXmlDocumentIsAnError) {
  const std::string streaming = ReadFixture("now_playing_streaming.xml");
  struct Case {
    int line;
    std::string text;
  };
  // The cut at 80 falls inside a tag: declaration 39 characters, opening updates tag 33, then
  // "<volumeU". The cut at 300 leaves an incomplete document whatever the fixture's length, since
  // nowPlayingUpdated is never closed.
  const Case cases[] = {
      {__LINE__, ""},
      {__LINE__, "   "},
      {__LINE__, "not xml at all"},
      {__LINE__, "<updates deviceID=\"X\">"},
      {__LINE__, Updates("<volumeUpdated><volume>").substr(0, 80)},
      {__LINE__, Updates("<nowPlayingUpdated>" + WithoutDecl(streaming)).substr(0, 300)},
      {__LINE__, "<updates><volumeUpdated></updates>"},
      {__LINE__, "<a></b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [frame, err] = DecodePushFrame(c.text);
    EXPECT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("push frame is not an XML document: ")) << err.Text();
    // Updates that begin before the broken spot must not leak out, as with the volumeUpdated whose
    // end tag is missing.
    EXPECT_TRUE(frame.updates.empty());
  }
}

}  // namespace
}  // namespace vexo::api
