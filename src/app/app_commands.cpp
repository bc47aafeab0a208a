// The app commands of the router (service "vexo"): manifest, state and configuration reports,
// a new configuration with the inclusion of the picked speakers, log level, reconnect, factory
// reset and uninstall.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/adapter_commands.h"
#include "app/records.h"
#include "app/scan_sec.h"
#include "model/button_action_response.h"
#include "model/net_service.h"
#include "quonkit/edgeapp/log_setup.h"
#include "quonkit/edgeapp/manifest.h"
#include "speaker/speaker_values.h"
#include "utils/path.h"
#include "utils/quote.h"

namespace vexo::app {
namespace {

using json = nlohmann::json;

constexpr char kNoPlayersText[] =
    "Found no players on your network. Make sure that the velmora and the player is on the same "
    "network and scan again.";

// Serialises on one line; the replace handler swaps invalid UTF-8 for the replacement character,
// where the default handler would throw. Names and ids come from outside, so a bad byte must not
// end a command over a debug line.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A list element as the debug lines show it: a text as it is, anything else as JSON.
std::string Printed(const json& value) {
  return value.is_string() ? value.get_ref<const std::string&>() : Dump(value);
}

// Goes through ConfigRecord and not the raw configuration, so the text is fit for the log: the
// broker password is already blank in it.
std::string ConfigText(const model::Configs& configs) {
  quonkit::JsonWriter w;
  ConfigRecord(configs).WriteJson(w);
  return w.Take();
}

// Builds the answer shared by the button commands. Status and next step are fixed, so only the
// echoed operation tells one reply from another; `req` is handed on so that the message is built
// as an answer to it.
quonkit::QuonMessage ButtonReply(const std::string& op, const quonkit::QuonMessage& req) {
  auto response = std::make_shared<model::ButtonActionResponse>();
  response->Operation = op;
  response->OperationStatus = "ok";
  response->Next = "config";
  return quonkit::NewMessage("evt.app.config_action_report", "vexo", "object", std::move(response),
                             std::nullopt, std::nullopt, &req);
}

}  // namespace

// Reads the manifest from disk on every request and then fills in what is only known at run time.
// The edits below touch this one copy, so nothing from an earlier reply, such as an old speaker
// list, can linger. Each early return leaves the request unanswered, with just an error line.
bool AdapterCommands::appGetManifest(const quonkit::QuonMessage& req) {
  auto [mode, modeErr] = req.GetStringValue();
  if (modeErr) {
    spdlog::error("Incorrect request format ");
    return false;
  }
  // Only the directory is copied under the configuration lock; the file is read after it is
  // released.
  std::string path =
      utils::JoinPath({configs.With([](const model::Configs& c) { return c.GetDefaultDir(); }),
                       "app-manifest.json"});
  auto manifest = std::make_shared<quonkit::edgeapp::Manifest>(quonkit::edgeapp::NewManifest());
  if (quonkit::Error err = manifest->LoadFromFile(path); err) {
    spdlog::error("Failed to load manifest file .Error :" + err.Text());
    return false;
  }
  // The first configuration entry is where the user picks speakers; without it there is
  // nothing sensible to show.
  if (!manifest->Configs || manifest->Configs->empty()) {
    spdlog::error("Manifest file has no configuration entry");
    return false;
  }
  // Any text other than "manifest_state" is accepted too and gets the manifest without the
  // run-time states and configuration.
  if (mode == "manifest_state") {
    manifest->AppState = appLifecycle.GetAllStates();
    manifest->ConfigState = std::make_shared<ConfigRecord>(configs.Snapshot());
  }

  struct Speaker {
    std::string id;
    std::string name;
  };
  // Copies just the two fields needed, so the lock is free again before the JSON is built and the
  // reply published.
  auto speakers = states.With([](const model::States& s) {
    std::vector<Speaker> out;
    for (const api::Player& p : s.Player) {
      out.push_back({p.DeviceID, p.Name});
    }
    return out;
  });
  // A reference into the manifest: it must not be used once the manifest is moved into the reply
  // below. The check for an empty list above is what makes front() valid here.
  quonkit::edgeapp::AppConfig& pick = manifest->Configs->front();
  if (!speakers.empty()) {
    pick.ValT = "str_map";
    pick.UI.Type = "list_checkbox";
    json select = json::array();
    // One checkbox per speaker. A speaker with id "A1" and name "Kitchen" becomes {"val": "A1",
    // "label": {"en": "Kitchen"}}. The value is the DeviceID because includeWantedPlayers compares
    // the picks with that field.
    for (const Speaker& s : speakers) {
      json label = json::object();
      label["en"] = s.name;
      json entry = json::object();
      entry["val"] = s.id;
      entry["label"] = std::move(label);
      select.push_back(std::move(entry));
    }
    pick.UI.Select = std::move(select);
  } else {
    // With nothing to pick from, the entry turns into a read-only text that tells the user what to
    // do, in place of an empty checkbox list.
    pick.ValT = "string";
    pick.UI.Type = "input_readonly";
    pick.Val.Default = kNoPlayersText;
  }
  replyToRequest(req, quonkit::NewMessage("evt.app.manifest_report", "vexo", "object",
                                          std::move(manifest), std::nullopt, std::nullopt, &req));
  return true;
}

bool AdapterCommands::appGetState(const quonkit::QuonMessage& req) {
  auto appStates = std::make_shared<quonkit::edgeapp::AppStates>(appLifecycle.GetAllStates());
  replyToRequest(req, quonkit::NewMessage("evt.app.manifest_report", "vexo", "object",
                                          std::move(appStates), std::nullopt, std::nullopt, &req));
  return true;
}

bool AdapterCommands::configGetExtendedReport(const quonkit::QuonMessage& req) {
  auto record = std::make_shared<ConfigRecord>(configs.Snapshot());
  replyToRequest(req, quonkit::NewMessage("evt.config.extended_report", "vexo", "object",
                                          std::move(record), std::nullopt, std::nullopt, &req));
  return true;
}

// Takes over just the scan time and the picked speakers; whatever else the object carries is
// decoded but not stored. The order is store, save, reply, then announce.
bool AdapterCommands::configExtendedSet(const quonkit::QuonMessage& req) {
  json raw;
  model::Configs incoming;
  // DecodeJson runs only if the request holds an object, since || stops at the first error. Either
  // error returns before the shared configuration is touched.
  if (req.GetObjectValue(raw) || incoming.DecodeJson(req.ValueObj)) {
    spdlog::error("Can't parse configuration object");
    return false;
  }
  // A bad scan time does not reject the whole request. With "30" the stored value is replaced;
  // with "30s" or "3000000000" the old one stays, while the speaker picks are applied in both
  // cases.
  bool scanSecValid = ParseScanSec(incoming.ScanSec).valid;
  if (!scanSecValid) {
    spdlog::error("{} is not a number or contains illegal symbols.",
                  utils::QuoteText(incoming.ScanSec));
  }
  // Both fields change under one lock, so another thread can't see the new scan time together with
  // the old picks.
  configs.With([&](model::Configs& c) {
    if (scanSecValid) {
      c.ScanSec = incoming.ScanSec;
    }
    c.WantedPlayers = incoming.WantedPlayers;
  });
  saveConfigs();
  // The level is tested first to spare the snapshot and its JSON text when debug lines are off.
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("App reconfigured . New parameters : " + ConfigText(configs.Snapshot()));
  }
  auto configReport = std::make_shared<quonkit::edgeapp::ConfigReport>();
  configReport->OpStatus = "ok";
  configReport->AppState = appLifecycle.GetAllStates();
  replyToRequest(
      req, quonkit::NewMessage("evt.app.config_report", "vexo", "object", std::move(configReport),
                               std::nullopt, std::nullopt, &req));
  // Comes after the reply, so the hub has its answer before the inclusion reports start. The
  // states in that reply were therefore read before this call can set "CONFIGURED".
  includeWantedPlayers();
  return true;
}

// Announces every known speaker that the user picked, and asks each for its play state so the
// hub sees it at once.
void AdapterCommands::includeWantedPlayers() {
  // Both lists are copied so that no lock is held while messages are published. An unset pick list
  // counts as empty: the loop is skipped and the configuration state stays as it was.
  std::vector<json> wanted = configs.With(
      [](const model::Configs& c) { return c.WantedPlayers.value_or(std::vector<json>{}); });
  std::vector<api::Player> players = states.With([](const model::States& s) { return s.Player; });
  spdlog::debug(Dump(json(wanted)));
  for (const json& id : wanted) {
    spdlog::debug("wanted PlayerID: " + Printed(id));
    for (const api::Player& player : players) {
      spdlog::debug("actual playerID: " + player.DeviceID);
      // The picks are kept as raw JSON and may be of any type. The string test must come first,
      // because get_ref throws on a value that is not a string.
      if (!id.is_string() || id.get_ref<const std::string&>() != player.DeviceID) {
        continue;
      }
      auto inclusion = std::make_shared<quonkit::quontype::ThingInclusionReport>(
          model::MakeInclusionReport(player));
      // Copied now because the report is moved into the message on the next step, and the address
      // is still needed for the play state request.
      std::string address = inclusion->Address;
      announce(quonkit::NewMessage("evt.thing.inclusion_report", "vexo", "object",
                                   std::move(inclusion), std::nullopt, std::nullopt, nullptr));
      quonkit::Address cmdAddr = speaker::SpeakerAddress("cmd", address);
      (void)mqt.Publish(cmdAddr,
                        quonkit::NewMessage("cmd.playback.get_report", "media_player", "null",
                                            std::monostate{}, std::nullopt, std::nullopt, nullptr));
    }
    appLifecycle.SetConfigState("CONFIGURED");
  }
}

bool AdapterCommands::logSetLevel(const quonkit::QuonMessage& req) {
  auto [name, err] = req.GetStringValue();
  if (err) {
    return false;
  }
  // The name is checked before anything changes, so an unknown level never reaches the logger or
  // the saved configuration. It still counts as handled, hence true.
  std::optional<quonkit::edgeapp::LogLevel> level = quonkit::edgeapp::ParseLogLevel(name);
  if (!level) {
    return true;
  }
  (void)quonkit::edgeapp::SetLogLevel(name);
  // Stores the name as it was received; the log line below prints the parsed level's own name
  // instead.
  configs.With([&](model::Configs& c) { c.LogLevel = name; });
  saveConfigs();
  spdlog::info("Log level updated to = " + std::string(quonkit::edgeapp::LogLevelName(*level)));
  return true;
}

bool AdapterCommands::systemReconnect(const quonkit::QuonMessage& req) {
  replyToRequest(req, ButtonReply("cmd.system.reconnect", req));
  return true;
}

bool AdapterCommands::appFactoryReset(const quonkit::QuonMessage& req) {
  // The three states are set before the reply, so they are already reset when the hub reads "ok".
  appLifecycle.SetConfigState("NOT_CONFIGURED");
  appLifecycle.SetAppState("NOT_CONFIGURED", std::nullopt);
  appLifecycle.SetAuthState("NOT_AUTHENTICATED");
  replyToRequest(req, ButtonReply("cmd.app.factory_reset", req));
  return true;
}

bool AdapterCommands::appUninstall(const quonkit::QuonMessage& req) {
  // The ids are copied out first so that the state lock is not held while the reports are
  // published. An empty list sends nothing.
  std::vector<std::string> ids = states.With([](const model::States& s) {
    std::vector<std::string> out;
    for (const api::Player& p : s.Player) {
      out.push_back(p.DeviceID);
    }
    return out;
  });
  for (const std::string& id : ids) {
    json value = json::object();
    value["address"] = id;
    announce(quonkit::NewMessage("evt.thing.exclusion_report", "vexo", "object",
                                 std::make_shared<JsonValueRecord>(std::move(value)), std::nullopt,
                                 std::nullopt, &req));
    spdlog::info("Device with deviceID: " + id + " has been removed from network.");
  }
  return true;
}

}  // namespace vexo::app
