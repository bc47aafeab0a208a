// The records that describe a thing to the hub's thing registry: one message interface of a
// service (Interface), a service of the thing (Service) and the thing itself
// (ThingInclusionReport). Every key is always written; lists and maps that are absent as null.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quonkit/json_writer.h"

namespace quonkit::quontype {

// One message a service accepts ("in") or sends ("out").
struct Interface : JsonRecord {
  std::string Type;
  std::string MsgType;
  std::string ValueType;
  std::string Version;

  void WriteJson(JsonWriter& w) const override;
};

struct Service : JsonRecord {
  std::string Name;
  std::string Alias;
  std::string Address;
  bool Enabled = false;
  std::optional<std::vector<std::string>> Groups;
  std::optional<std::map<std::string, nlohmann::json>> Props;
  std::optional<std::vector<std::string>> Tags;
  std::string PropSetReference;
  std::optional<std::vector<Interface>> Interfaces;

  void WriteJson(JsonWriter& w) const override;
};

struct ThingInclusionReport : JsonRecord {
  std::string IntegrationId;
  std::string Address;
  std::string Type;
  std::string ProductHash;
  std::string Alias;
  std::string CommTechnology;
  std::string ProductId;
  std::string ProductName;
  std::string ManufacturerId;
  std::string DeviceId;
  std::string HwVersion;
  std::string SwVersion;
  std::string PowerSource;
  std::string WakeUpInterval;
  std::string Security;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Groups;
  std::optional<std::map<std::string, std::map<std::string, nlohmann::json>>> PropSets;
  std::optional<std::map<std::string, std::string>> TechSpecificProps;
  std::optional<std::vector<Service>> Services;

  void WriteJson(JsonWriter& w) const override;
};

}  // namespace quonkit::quontype
