// The adapter's self-description that answers the hub's discovery requests: its resource
// name and type, version, adapter details and instance. Every key is always written; maps that
// are absent as null.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "quonkit/json_writer.h"

namespace quonkit::discovery {

// Carries nothing; written as {}.
struct AppInfo : JsonRecord {
  void WriteJson(JsonWriter& w) const override;
};

struct AdapterInfo : JsonRecord {
  std::string FwVersion;
  std::string Technology;
  std::optional<std::map<std::string, std::string>> HwDependency;
  std::string NetworkManagementType;

  void WriteJson(JsonWriter& w) const override;
};

struct Resource : JsonRecord {
  std::string ResourceName;
  std::string ResourceType;
  std::string ResourceFullName;
  std::string Description;
  std::string Author;
  std::string Version;
  std::string PackageName;
  std::string State;
  discovery::AppInfo AppInfo;
  discovery::AdapterInfo AdapterInfo;
  bool ConfigRequired = false;
  std::optional<std::map<std::string, std::string>> Configs;
  std::optional<std::map<std::string, std::string>> Props;
  std::string DocUrl;
  bool IsInstanceConfigurable = false;
  std::string InstanceId;

  void WriteJson(JsonWriter& w) const override;
};

}  // namespace quonkit::discovery
