// A small streaming JSON writer with the bus's exact output rules: compact, object keys in the
// order written, floats in the shortest round-trip form (exponent outside 1e-6 <= |x| < 1e21),
// and <, >, &, U+2028, U+2029 escaped, invalid UTF-8 written as \ufffd. Records that travel
// on the bus implement JsonRecord and write themselves through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quonkit/error.h"

namespace quonkit {

class JsonWriter {
 public:
  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // A float that is not finite has no JSON form: it is written as null and the writer
  // remembers the error (see Err).
  void Float(double value);
  void String(std::string_view value);
  void BeginObject();
  // Writes the member name; the next call writes its value.
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Any JSON value: objects with their members in ascending byte order of the keys, numbers
  // that are not integers in the float form above. Recurses once per level, as nlohmann's
  // copies and dump do: values from outside are bounded by their readers (json_depth.h).
  void Any(const nlohmann::json& value);
  // Already-written JSON text, taken as one value without a check.
  void Raw(std::string_view json);

  // The first error met (a non-finite float), or no error.
  const Error& Err() const { return err_; }
  // The text written so far; the writer is empty afterwards.
  std::string Take();

 private:
  void Separate();
  void AppendQuoted(std::string_view value);

  std::string out_;
  // True when the next value needs a comma before it.
  bool needComma_ = false;
  Error err_;
};

// Appends `value` (finite) in the float form above: 1, -0, 0.000001, 1e-7, 1e+21, 1.5e+300.
void FormatJsonFloat(double value, std::string& out);

// A record with a JSON form: writes itself as one JSON object, members in field order.
class JsonRecord {
 public:
  virtual ~JsonRecord() = default;
  virtual void WriteJson(JsonWriter& w) const = 0;
};

}  // namespace quonkit
