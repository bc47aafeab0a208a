/*
 * Checks the inclusion report built for a speaker by comparing its whole JSON text, so a change in
 * key order, a default or an interface entry fails a test. Speaker makes the input, ToJson
 * serialises the report, and ExpectedJson supplies the text with the id and name filled in. One
 * test varies the id and name; the other edits a finished report and checks that reports made
 * before and after the edits are unaffected.
 */
#include "model/net_service.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quonkit/json_writer.h"

namespace vexo::model {
namespace {

std::string ToJson(const quonkit::JsonRecord& r) {
  quonkit::JsonWriter w;
  r.WriteJson(w);
  return w.Take();
}

vexo::api::Player Speaker(std::string id, std::string name) {
  vexo::api::Player p;
  p.DeviceID = std::move(id);
  p.Name = std::move(name);
  // The expected text has an empty "type" and mentions no model, so this value also shows that the
  // speaker's type stays out of the report.
  p.Type = "SoundTouch 10";
  return p;
}

// Both arguments are pasted in as they are, so a name with special characters must be passed
// already escaped. The id lands in three places: the address, device_id and the end of the service
// address, as in "ad:0123ABCD".
std::string ExpectedJson(const std::string& id, const std::string& name) {
  return R"({"integr_id":"","address":")" + id +
         R"(","type":"","product_hash":"vexo","alias":"","comm_tech":"wifi","product_id":"",)"
         R"("product_name":")" +
         name + R"(","manufacturer_id":"vexo","device_id":")" + id +
         R"(","hw_ver":"1","sw_ver":"1",)"
         R"("power_source":"ac","wakeup_interval":"-1","security":"","tags":null,)"
         R"("groups":["ch_0"],"prop_set":null,"tech_specific_props":null,"services":[)"
         R"({"name":"media_player","alias":"media_player",)"
         R"("address":"/rt:dev/rn:vexo/ad:1/sv:media_player/ad:)" +
         id +
         R"(","enabled":true,"groups":["ch_0"],"props":{)"
         R"("sup_metadata":["album","track","artist","image_url"],)"
         R"("sup_modes":["repeat","repeat_one","shuffle"],)"
         R"("sup_playback":["play","pause","toggle_play_pause","next_track","previous_track"]},)"
         R"("tags":null,"prop_set_ref":"","interfaces":[)"
         R"({"intf_t":"in","msg_t":"cmd.playback.set","val_t":"string","ver":"1"},)"
         R"({"intf_t":"in","msg_t":"cmd.playback.get_report","val_t":"null","ver":"1"},)"
         R"({"intf_t":"out","msg_t":"evt.playback.report","val_t":"string","ver":"1"},)"
         R"({"intf_t":"in","msg_t":"cmd.mode.set","val_t":"str_map","ver":"1"},)"
         R"({"intf_t":"in","msg_t":"cmd.mode.get_report","val_t":"null","ver":"1"},)"
         R"({"intf_t":"out","msg_t":"evt.mode.report","val_t":"str_map","ver":"1"},)"
         R"({"intf_t":"in","msg_t":"cmd.volume.set","val_t":"int","ver":"1"},)"
         R"({"intf_t":"in","msg_t":"cmd.volume.get_report","val_t":"null","ver":"1"},)"
         R"({"intf_t":"out","msg_t":"evt.volume.report","val_t":"int","ver":"1"},)"
         R"({"intf_t":"in","msg_t":"cmd.mute.set","val_t":"bool","ver":"1"},)"
         R"({"intf_t":"in","msg_t":"cmd.mute.get_report","val_t":"null","ver":"1"},)"
         R"({"intf_t":"out","msg_t":"evt.mute.report","val_t":"bool","ver":"1"},)"
         R"({"intf_t":"in","msg_t":"cmd.metadata.get_report","val_t":"null","ver":"1"},)"
         R"({"intf_t":"out","msg_t":"evt.metadata.report","val_t":"str_map","ver":"1"}]}]})";
}

TEST(MakeInclusionReport, DescribesTheSpeakerByteForByte) {
  struct Case {
    int line;
    std::string id;
    std::string name;
  };
  const std::vector<Case> cases = {
      {__LINE__, "0123ABCD", "Kitchen"},
      // Without a device id the report is still made; the service address ends in "ad:".
      {__LINE__, "", "Kitchen"},
      // Names go through the bus's escaping.
      {__LINE__, "0123ABCD", "Tom & Jerry's <room>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string escapedName = c.name;
    if (c.line == cases[2].line) {
      escapedName = R"(Tom \u0026 Jerry's \u003croom\u003e)";
    }
    EXPECT_EQ(ToJson(MakeInclusionReport(Speaker(c.id, c.name))), ExpectedJson(c.id, escapedName));
  }
}

TEST(MakeInclusionReport, ReportsShareNoListOrMap) {
  const auto speaker = Speaker("0123ABCD", "Kitchen");
  auto first = MakeInclusionReport(speaker);
  const auto second = MakeInclusionReport(speaker);
  // Equal at the start, so a later difference in second can come only from the edits to first.
  ASSERT_EQ(ToJson(first), ToJson(second));

  // The edits reach each nested level: the report's groups, then the service's groups, props and
  // interfaces, and last the service list itself. A container shared between reports at one of
  // these levels would show up in second.
  first.Groups->push_back("ch_1");
  first.Services->front().Groups->clear();
  (*first.Services->front().Props)["sup_modes"].push_back("all");
  first.Services->front().Interfaces->pop_back();
  first.Services->push_back({});
  EXPECT_EQ(ToJson(second), ExpectedJson("0123ABCD", "Kitchen"));
  // A report made after the edits must also be unchanged, which would fail if the function handed
  // out a shared template.
  EXPECT_EQ(ToJson(MakeInclusionReport(speaker)), ExpectedJson("0123ABCD", "Kitchen"));
}

}  // namespace
}  // namespace vexo::model
