// The adapter's configuration: broker address and credentials, log settings and the speakers the
// user picked, kept in data/config.json under the work folder. A plain value type: whoever
// shares one between threads guards it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quonkit/error.h"

namespace vexo::model {

class Configs {
 public:
  std::string InstanceAddress;     // "instance_address"; kept, not used
  std::string MqttServerURI;       // "mqtt_server_uri"
  std::string MqttUsername;        // "mqtt_server_username"
  std::string MqttPassword;        // "mqtt_server_password"
  std::string MqttClientIdPrefix;  // "mqtt_client_id_prefix"
  std::string LogFile;             // "log_file"
  std::string LogLevel;            // "log_level"
  std::string LogFormat;           // "log_format"
  std::string WorkDir;             // not stored
  std::string ConfiguredAt;        // "configured_at"
  std::string ConfiguredBy;        // "configured_by"
  // "players": any JSON values; the texts among them are device ids. Empty (written as null)
  // until something gives the list a value.
  std::optional<std::vector<nlohmann::json>> WantedPlayers;
  std::string ScanSec;  // "scan_sec": whole seconds in decimal

  // Reads the file at Path() into this record (see DecodeJson). Returns the read or decoding
  // error; the record keeps its path and work folder.
  [[nodiscard]] quonkit::Error LoadFromFile();
  // Stamps the record ("auto", local time now) and replaces the file atomically, mode 0600
  // since it holds the broker password. The stamp stays even when the write fails.
  [[nodiscard]] quonkit::Error SaveToFile();
  // The work folder's "defaults" folder.
  std::string GetDefaultDir() const;
  const std::string& Path() const { return path; }

  // Reads one JSON object with the file's keys into this record: absent keys leave a field as
  // it was, unknown keys are ignored, null leaves a text field as it was and empties "players".
  // A document that is not JSON, that nests deeper than quonkit::kMaxJsonDepth, or a value of
  // the wrong JSON type, is an error and leaves the record unchanged. The document null changes
  // nothing.
  [[nodiscard]] quonkit::Error DecodeJson(std::string_view text);
  // The compact JSON object of the file, keys in field order.
  std::string EncodeJson() const;

  bool operator==(const Configs&) const = default;

 private:
  friend quonkit::Result<Configs> NewConfigs(const std::string& workDir);

  std::string path;  // full path of the file
};

// A record for `workDir` with its path fixed to <workDir>/data/config.json, not yet loaded. When
// that file is missing, copies it from <workDir>/defaults/config.json first (logged at info) and
// restricts it to mode 0600. Returns the copy's error with the record; the caller stops then.
[[nodiscard]] quonkit::Result<Configs> NewConfigs(const std::string& workDir);

}  // namespace vexo::model
