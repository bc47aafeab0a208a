// The app manifest: the document that describes the app to the hub's user interface (its
// configuration fields, UI blocks and buttons, authentication, services and states). It is read
// from a JSON file, changed by the router and sent back on the bus.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quonkit/edgeapp/lifecycle.h"
#include "quonkit/error.h"
#include "quonkit/json_writer.h"
#include "quonkit/quontype/inclusion_report.h"

namespace quonkit::edgeapp {

// A label per language code ("en": "Speakers").
using MultilingualLabel = std::map<std::string, std::string>;

// Every key of these records is always written; absent lists and maps as null. Members typed
// nlohmann::json hold any JSON value as read and are written back with object members in
// ascending key order and numbers in the float form.

struct AppConfigUI : JsonRecord {
  std::string Type;
  nlohmann::json Select;

  void WriteJson(JsonWriter& w) const override;
};

struct Value : JsonRecord {
  nlohmann::json Default;

  void WriteJson(JsonWriter& w) const override;
};

// One configuration field shown to the user.
struct AppConfig : JsonRecord {
  std::string ID;
  std::optional<MultilingualLabel> Label;
  std::string ValT;
  AppConfigUI UI;
  Value Val;
  bool IsRequired = false;
  std::string ConfigPoint;
  bool Hidden = false;

  void WriteJson(JsonWriter& w) const override;
};

// A block of the app's UI page.
struct AppUBLock : JsonRecord {
  std::string ID;
  std::optional<MultilingualLabel> Header;
  std::optional<MultilingualLabel> Text;
  std::optional<std::vector<std::string>> Configs;
  std::optional<std::vector<std::string>> Buttons;
  std::optional<MultilingualLabel> Footer;
  bool Hidden = false;

  void WriteJson(JsonWriter& w) const override;
};

// The message a button sends.
struct UIButtonReq : JsonRecord {
  std::string Serv;
  std::string IntfT;
  std::string Val;

  void WriteJson(JsonWriter& w) const override;
};

struct UIButton : JsonRecord {
  std::string ID;
  std::optional<MultilingualLabel> Label;
  UIButtonReq Req;
  bool Hidden = false;

  void WriteJson(JsonWriter& w) const override;
};

struct AppAuth : JsonRecord {
  std::string Type;
  std::string CodeGrantLoginPageUrl;
  std::string RedirectURL;
  std::string ClientID;
  std::string Secret;
  std::string PartnerID;
  std::string AuthEndpoint;

  void WriteJson(JsonWriter& w) const override;
};

struct AppService : JsonRecord {
  std::string Name;
  std::string Alias;
  std::string Address;
  std::optional<std::vector<quontype::Interface>> Interfaces;

  void WriteJson(JsonWriter& w) const override;
};

// "config_state": any JSON value as read from the file, or a record that is written in its own
// key order (the configuration the router puts there). A null record pointer is written null.
using ConfigStateValue = std::variant<nlohmann::json, std::shared_ptr<const JsonRecord>>;

struct Manifest : JsonRecord {
  std::optional<std::vector<AppConfig>> Configs;
  std::optional<std::vector<AppUBLock>> UIBlocks;
  std::optional<std::vector<UIButton>> UIButtons;
  AppAuth Auth;
  std::optional<std::vector<std::string>> InitFlow;
  std::optional<std::vector<AppService>> Services;
  AppStates AppState;
  ConfigStateValue ConfigState;

  // Fills the manifest from a JSON file. Member names match the keys ignoring letter case,
  // unknown members are ignored, absent ones keep their values. Fails when the file cannot be
  // read (nothing changes), when it is not JSON (nothing changes) or when a member has the wrong
  // JSON type (that member is skipped, the others are still read; the first such error is
  // returned). Each failure is also logged.
  [[nodiscard]] Error LoadFromFile(const std::string& path);

  void WriteJson(JsonWriter& w) const override;
};

// An empty manifest.
Manifest NewManifest();

}  // namespace quonkit::edgeapp
