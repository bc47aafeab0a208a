/*
 * Converts the configuration record to and from JSON text and moves that text between memory and
 * disk. NewConfigs sets the path and puts a default file in place when there is none; LoadFromFile
 * then passes the file's text to DecodeJson, and SaveToFile stamps the record and writes what
 * EncodeJson returns. Decoding fills a copy that replaces the record as its last step. NewConfigs
 * has to come first, because loading and saving both work on the path it sets.
 */
#include "model/configs.h"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "model/timestamp.h"
#include "quonkit/json_depth.h"
#include "utils/files.h"
#include "utils/path.h"

namespace vexo::model {
namespace {

using json = nlohmann::json;

// Read and write for the owner only. The copied default and every save use the same mode, so the
// file's permissions do not depend on which of the two wrote it.
constexpr mode_t kConfigMode = 0600;

// Collects only the parse error, so that a bad file is reported with its position without
// building a document or throwing.
class ParseErrorSax final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto end = text.find("] "); !text.empty() && text[0] == '[' && end != std::string::npos) {
      // Erases up to and including the space after the bracket: in "[tag] bad" the find gives 4,
      // so 6 characters go and "bad" stays.
      text.erase(0, end + 2);
    }
    return false;
  }

  std::string text;
};

// Parses a text that has already failed once more, this time only for the message. The result of
// sax_parse is not needed, since a non-empty text already tells that an error was reported.
quonkit::Error ParseErrorOf(std::string_view text) {
  ParseErrorSax sax;
  json::sax_parse(text, &sax);
  return quonkit::Error("json: " + (sax.text.empty() ? std::string("invalid document") : sax.text));
}

quonkit::Error WrongType(const json& value, std::string_view key, std::string_view want) {
  return quonkit::Error(
      fmt::format("json: cannot unmarshal {} into Configs field \"{}\" of type {}",
                  value.type_name(), key, want));
}

}  // namespace

quonkit::Error Configs::DecodeJson(std::string_view text) {
  // "players" keeps its elements as they came, and every copy and write of them recurses once
  // per level.
  if (!quonkit::JsonDepthWithin(text)) {
    return quonkit::Error(
        fmt::format("json: value nested deeper than {} levels", quonkit::kMaxJsonDepth));
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before any other use of the document.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    return ParseErrorOf(text);
  }
  if (doc.is_null()) {
    return {};
  }
  if (!doc.is_object()) {
    return quonkit::Error(fmt::format("json: cannot unmarshal {} into Configs", doc.type_name()));
  }
  // Decode into a copy so that a bad value leaves the record as it was.
  Configs next = *this;
  struct TextKey {
    const char* key;
    std::string Configs::*field;
  };
  // Each row ties a key to the member it fills. A new text setting needs a row here and a member()
  // call in EncodeJson; with only the row it would be read but dropped by the next save.
  static constexpr TextKey kTextKeys[] = {
      {"instance_address", &Configs::InstanceAddress},
      {"mqtt_server_uri", &Configs::MqttServerURI},
      {"mqtt_server_username", &Configs::MqttUsername},
      {"mqtt_server_password", &Configs::MqttPassword},
      {"mqtt_client_id_prefix", &Configs::MqttClientIdPrefix},
      {"log_file", &Configs::LogFile},
      {"log_level", &Configs::LogLevel},
      {"log_format", &Configs::LogFormat},
      {"configured_at", &Configs::ConfiguredAt},
      {"configured_by", &Configs::ConfiguredBy},
      {"scan_sec", &Configs::ScanSec},
  };
  for (const TextKey& k : kTextKeys) {
    auto it = doc.find(k.key);
    // Skipping leaves the value copied from the current record, so {"log_level": null} keeps the
    // level that was set before.
    if (it == doc.end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      return WrongType(*it, k.key, "string");
    }
    // get_ref throws on a value of another type, so the string check above must come first.
    next.*k.field = it->get_ref<const std::string&>();
  }
  if (auto it = doc.find("players"); it != doc.end()) {
    if (it->is_null()) {
      next.WantedPlayers.reset();
    } else if (!it->is_array()) {
      return WrongType(*it, "players", "array");
    } else {
      // An empty array still gives the list a value: [] is saved again as [], while null is saved
      // as null.
      next.WantedPlayers.emplace(it->begin(), it->end());
    }
  }
  *this = std::move(next);
  return {};
}

std::string Configs::EncodeJson() const {
  // Written member by member: the file's key order is fixed, and a json object sorts its keys.
  // Bytes that are not UTF-8 become U+FFFD rather than failing the save.
  auto dump = [](const json& value) {
    // The -1 asks for output without line breaks or indentation, and false leaves non-ASCII
    // characters unescaped.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string out = "{";
  auto member = [&](std::string_view key, const json& value) {
    // Only the opening brace is there before the first member, so a longer text means that a comma
    // is due.
    if (out.size() > 1) {
      out += ',';
    }
    out += dump(json(key));
    out += ':';
    out += dump(value);
  };
  member("instance_address", InstanceAddress);
  member("mqtt_server_uri", MqttServerURI);
  member("mqtt_server_username", MqttUsername);
  member("mqtt_server_password", MqttPassword);
  member("mqtt_client_id_prefix", MqttClientIdPrefix);
  member("log_file", LogFile);
  member("log_level", LogLevel);
  member("log_format", LogFormat);
  member("configured_at", ConfiguredAt);
  member("configured_by", ConfiguredBy);
  member("players", WantedPlayers ? json(*WantedPlayers) : json(nullptr));
  member("scan_sec", ScanSec);
  out += '}';
  return out;
}

quonkit::Error Configs::LoadFromFile() {
  auto [text, err] = utils::ReadFile(path);
  if (err) {
    return err;
  }
  return DecodeJson(text);
}

quonkit::Error Configs::SaveToFile() {
  ConfiguredBy = "auto";
  ConfiguredAt = LocalTimestamp(std::chrono::system_clock::now());
  return utils::WriteFileAtomic(path, EncodeJson(), kConfigMode);
}

std::string Configs::GetDefaultDir() const {
  return utils::JoinPath({WorkDir, "defaults"});
}

quonkit::Result<Configs> NewConfigs(const std::string& workDir) {
  Configs c;
  c.WorkDir = workDir;
  c.path = utils::JoinPath({workDir, "data", "config.json"});
  // An existing file is left untouched here, and its content is read only when the caller runs
  // LoadFromFile.
  if (utils::FileExists(c.path)) {
    return {std::move(c), {}};
  }
  spdlog::info("Config file doesn't exist.Loading default config");
  quonkit::Error err =
      utils::CopyFile(utils::JoinPath({workDir, "defaults", "config.json"}), c.path);
  if (!err) {
    // The copy follows the umask; the broker password must not be readable by others.
    err = utils::ChangeMode(c.path, kConfigMode);
  }
  return {std::move(c), std::move(err)};
}

}  // namespace vexo::model
