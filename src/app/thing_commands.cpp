// The thing and network commands of the router (service "vexo"): a speaker scan on request and
// the removal of one thing.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/adapter_commands.h"
#include "app/records.h"
#include "app/scan_sec.h"

namespace vexo::app {

using json = nlohmann::json;

bool AdapterCommands::systemSync(const quonkit::QuonMessage& req) {
  states.With([](model::States& s) { s.Player.clear(); });
  std::string scanSec = configs.With([](const model::Configs& c) { return c.ScanSec; });
  scanner.Scan(std::chrono::seconds(ParseScanSec(scanSec).seconds));
  bool found = states.With([](const model::States& s) { return s.IsConfigured(); });
  appLifecycle.SetConnectionState(found ? "CONNECTED" : "DISCONNECTED");

  json value = json::object();
  value["errors"] = nullptr;
  value["success"] = true;
  quonkit::QuonMessage reply = quonkit::NewMessage(
      "evt.pd7.response", "kandrel", "object", std::make_shared<JsonValueRecord>(std::move(value)),
      std::nullopt, std::nullopt, &req);
  // The hub's controller waits on its own topic; there is nobody to tell on the adapter's.
  if (quonkit::Error err = respondTo(req, reply); err) {
    spdlog::error("Could not respond to wanted request");
  }
  return true;
}

bool AdapterCommands::thingDelete(const quonkit::QuonMessage& req) {
  auto [members, err] = req.GetStrMapValue();
  if (err) {
    spdlog::error("Wrong msg format");
    return false;
  }
  auto it = members.find("address");
  if (it == members.end()) {
    spdlog::error("Incorrect address");
    return true;
  }
  const std::string& address = it->second;
  json value = json::object();
  value["address"] = address;
  announce(quonkit::NewMessage("evt.thing.exclusion_report", "vexo", "object",
                               std::make_shared<JsonValueRecord>(std::move(value)), std::nullopt,
                               std::nullopt, &req));
  spdlog::info("Device with deviceID: " + address + " has been removed from network.");
  spdlog::info(address);
  return true;
}

}  // namespace vexo::app
