// Values the router puts into its messages that have no record type of their own: a plain JSON
// value (written with its object members in ascending key order), and the configuration as the
// hub is shown it (the file's keys in field order, the broker password always empty).
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

#include "model/configs.h"
#include "quonkit/json_writer.h"

namespace vexo::app {

class JsonValueRecord : public quonkit::JsonRecord {
 public:
  explicit JsonValueRecord(nlohmann::json value) : value_(std::move(value)) {}
  void WriteJson(quonkit::JsonWriter& w) const override { w.Any(value_); }

 private:
  nlohmann::json value_;
};

class ConfigRecord : public quonkit::JsonRecord {
 public:
  explicit ConfigRecord(model::Configs configs) : configs_(std::move(configs)) {}
  void WriteJson(quonkit::JsonWriter& w) const override;

 private:
  model::Configs configs_;
};

}  // namespace vexo::app
