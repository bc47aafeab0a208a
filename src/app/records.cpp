/*
 * Writes a configuration copy as one JSON object, key by key, so the order of the calls is the
 * order in the output. Each key must be followed by exactly one value.
 */
#include "app/records.h"

namespace vexo::app {

void ConfigRecord::WriteJson(quonkit::JsonWriter& w) const {
  const model::Configs& c = configs_;
  w.BeginObject();
  w.Key("instance_address");
  w.String(c.InstanceAddress);
  w.Key("mqtt_server_uri");
  w.String(c.MqttServerURI);
  w.Key("mqtt_server_username");
  w.String(c.MqttUsername);
  // The password never leaves the adapter.
  w.Key("mqtt_server_password");
  w.String("");
  w.Key("mqtt_client_id_prefix");
  w.String(c.MqttClientIdPrefix);
  w.Key("log_file");
  w.String(c.LogFile);
  w.Key("log_level");
  w.String(c.LogLevel);
  w.Key("log_format");
  w.String(c.LogFormat);
  w.Key("configured_at");
  w.String(c.ConfiguredAt);
  w.Key("configured_by");
  w.String(c.ConfiguredBy);
  w.Key("players");
  // An unset list is written as null and an empty one as [], which keeps the two apart for the
  // reader.
  if (!c.WantedPlayers) {
    w.Null();
  } else {
    w.BeginArray();
    for (const nlohmann::json& player : *c.WantedPlayers) {
      w.Any(player);
    }
    w.EndArray();
  }
  w.Key("scan_sec");
  w.String(c.ScanSec);
  w.EndObject();
}

}  // namespace vexo::app
