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
#include "utils/quote.h"

namespace vexo::app {

using json = nlohmann::json;

bool AdapterCommands::systemSync(const quonkit::QuonMessage& req) {
  std::string scanSec = configs.With([](const model::Configs& c) { return c.ScanSec; });
  const ScanTime scanTime = ScanTimeOf(scanSec);
  if (scanTime.limited) {
    spdlog::warn("scan_sec {} is more than {} seconds; scanning for {} seconds",
                 utils::QuoteText(scanSec), kMaxScanTime.count(), kMaxScanTime.count());
  }
  // The runner waits for this thread before it starts another.
  scan = std::jthread([this, req, time = scanTime.time] { scanAndAnswer(req, time); });
  // Saved when the scan is over.
  return false;
}

void AdapterCommands::scanAndAnswer(const quonkit::QuonMessage& req, std::chrono::seconds time) {
  // The scanner replaces the speaker list, or keeps it when it cannot browse (logged there): the
  // answer is the same either way. A scan cut short by the stop found only part of the
  // speakers: the hub is not told it is over, and the files keep the list from before.
  if (scanner.Scan(time) == ScanEnd::kStopped) {
    spdlog::info("Scan stopped before its end: not answered, nothing saved");
    return;
  }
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
  saveFiles();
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
