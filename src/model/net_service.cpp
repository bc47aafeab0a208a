/*
 * Builds the inclusion report from the inside out: the interface table goes into a service, and
 * the service goes into the report as its only entry. All values but the device id and the name
 * are literals, so the reports of two speakers differ only in these and in the service address,
 * which ends in the id.
 */
#include "model/net_service.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexo::model {
namespace {

using quonkit::quontype::Interface;
using quonkit::quontype::Service;
using quonkit::quontype::ThingInclusionReport;

// Every interface gets version "1" here, so the table below only states what differs from row to
// row.
Interface MakeInterface(std::string type, std::string msgType, std::string valueType) {
  Interface intf;
  intf.Type = std::move(type);
  intf.MsgType = std::move(msgType);
  intf.ValueType = std::move(valueType);
  intf.Version = "1";
  return intf;
}

// The fixed interface table of the media-player service. It names the playback mode commands
// "cmd.mode.*" with "str_map" values, as the hub's registry knows them.
std::vector<Interface> MediaPlayerInterfaces() {
  // The direction follows the prefix: "cmd." rows are "in" and "evt." rows are "out". Each
  // get_report request carries "null" and has a matching report row; metadata can only be read, so
  // it has no set row.
  return {
      MakeInterface("in", "cmd.playback.set", "string"),
      MakeInterface("in", "cmd.playback.get_report", "null"),
      MakeInterface("out", "evt.playback.report", "string"),
      MakeInterface("in", "cmd.mode.set", "str_map"),
      MakeInterface("in", "cmd.mode.get_report", "null"),
      MakeInterface("out", "evt.mode.report", "str_map"),
      MakeInterface("in", "cmd.volume.set", "int"),
      MakeInterface("in", "cmd.volume.get_report", "null"),
      MakeInterface("out", "evt.volume.report", "int"),
      MakeInterface("in", "cmd.mute.set", "bool"),
      MakeInterface("in", "cmd.mute.get_report", "null"),
      MakeInterface("out", "evt.mute.report", "bool"),
      MakeInterface("in", "cmd.metadata.get_report", "null"),
      MakeInterface("out", "evt.metadata.report", "str_map"),
  };
}

}  // namespace

ThingInclusionReport MakeInclusionReport(const vexo::api::Player& player) {
  Service service;
  service.Name = "media_player";
  service.Alias = "media_player";
  // The id is the last part of the address: a speaker with the id ABC gets one that ends in
  // "/ad:ABC". The report below carries the same id without the prefix.
  service.Address = "/rt:dev/rn:vexo/ad:1/sv:media_player/ad:" + player.DeviceID;
  service.Enabled = true;
  service.Groups = std::vector<std::string>{"ch_0"};
  service.Props = std::map<std::string, nlohmann::json>{
      {"sup_playback", nlohmann::json::array(
                           {"play", "pause", "toggle_play_pause", "next_track", "previous_track"})},
      {"sup_modes", nlohmann::json::array({"repeat", "repeat_one", "shuffle"})},
      {"sup_metadata", nlohmann::json::array({"album", "track", "artist", "image_url"})},
  };
  service.Interfaces = MediaPlayerInterfaces();

  ThingInclusionReport report;
  report.Address = player.DeviceID;
  report.ProductHash = "vexo";
  report.CommTechnology = "wifi";
  report.ProductName = player.Name;
  report.ManufacturerId = "vexo";
  report.DeviceId = player.DeviceID;
  report.HwVersion = "1";
  report.SwVersion = "1";
  report.PowerSource = "ac";
  report.WakeUpInterval = "-1";
  report.Groups = std::vector<std::string>{"ch_0"};
  // The service is given up here, so all its fields have to be filled in before this line.
  report.Services = std::vector<Service>{std::move(service)};
  return report;
}

}  // namespace vexo::model
