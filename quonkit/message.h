// The bus envelope: one JSON object per MQTT payload, carrying one typed value. Make one with
// NewMessage and write it with SerializeToJson; read an inbound payload with NewMessageFromBytes
// (lenient: never rejects a payload) and take the value out with the typed getters.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quonkit/error.h"
#include "quonkit/json_writer.h"

namespace quonkit {

using Props = std::map<std::string, std::string>;
using Tags = std::vector<std::string>;

// The value of an envelope. std::monostate is "no value". A record (JsonRecord) only occurs on
// outbound envelopes; it is written as its own JSON object.
using QuonValue =
    std::variant<std::monostate, std::string, std::int64_t, double, bool,
                 std::map<std::string, std::string>, std::map<std::string, std::int64_t>,
                 std::map<std::string, double>, std::map<std::string, bool>,
                 std::vector<std::string>, std::vector<std::int64_t>, std::vector<double>,
                 std::vector<bool>, std::shared_ptr<const JsonRecord>>;

// Not locked: once handed to the transport or a channel an envelope is only read.
struct QuonMessage {
  std::string Type;
  std::string Service;
  std::string ValueType;
  QuonValue Value;
  // The raw JSON text of "val" on an inbound "object" envelope (a string's content without
  // quotes); never written.
  std::string ValueObj;
  std::optional<quonkit::Tags> Tags;
  std::optional<quonkit::Props> Properties;
  std::string Version;
  std::string CorrelationID;
  std::string ResponseToTopic;
  std::string Source;
  std::string CreationTime;
  std::string UID;
  // Inbound "int" envelopes only: true when "val" was missing or not a plain integer (a quoted
  // number, a fraction, an exponent, out of the 64-bit range). Value is then 0, and a handler
  // that must not act on a made-up 0 can refuse the command. Never written.
  bool IntValueInvalid = false;

  // The compact JSON text. Fails only on a value without a JSON form (a float that is not
  // finite).
  [[nodiscard]] Result<std::string> SerializeToJson() const;

  // The value when it holds exactly that kind, else the zero value and the error
  // "wrong value type. expected <kind>, got <value>". No conversion between kinds.
  [[nodiscard]] Result<std::int64_t> GetIntValue() const;
  [[nodiscard]] Result<std::string> GetStringValue() const;
  [[nodiscard]] Result<std::map<std::string, std::string>> GetStrMapValue() const;
  [[nodiscard]] Result<std::map<std::string, bool>> GetBoolMapValue() const;
  // Parses ValueObj (an inbound "object" value) into `out`. Fails when there is no raw text, it
  // is not JSON or it nests deeper than kMaxJsonDepth; `out` is then left unchanged.
  [[nodiscard]] Error GetObjectValue(nlohmann::json& out) const;
};

// A new envelope: version "1", the local creation time, a fresh random UUID, and the request's
// UID as correlation id when `request` is given (nothing else is taken from it). Safe to call
// from any thread.
QuonMessage NewMessage(std::string type, std::string service, std::string valueType,
                       QuonValue value, std::optional<Props> props, std::optional<Tags> tags,
                       const QuonMessage* request);

// Reads an inbound payload. Always yields an envelope (empty fields where the payload has
// nothing usable); the error says what could not be read and may be ignored. A member whose
// value nests deeper than kMaxJsonDepth (json_depth.h) is read as missing and logged.
[[nodiscard]] Result<QuonMessage> NewMessageFromBytes(std::string_view payload);

// The creation time stamp form: 2021-03-04T10:11:12.5+01:00 (local time, "Z" at offset zero).
std::string FormatCreationTime(std::chrono::system_clock::time_point t);

}  // namespace quonkit
