// Writers for the optional list and map members that the bus records share: an absent list or
// map is written null, a present one as an array or an object (keys in ascending byte order).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quonkit/json_writer.h"

namespace quonkit::internal {

inline void WriteStringList(JsonWriter& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *list) {
    w.String(s);
  }
  w.EndArray();
}

inline void WriteStringMap(JsonWriter& w,
                           const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *map) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

inline void WriteAnyMap(JsonWriter& w, const std::map<std::string, nlohmann::json>& map) {
  w.BeginObject();
  for (const auto& [k, v] : map) {
    w.Key(k);
    w.Any(v);
  }
  w.EndObject();
}

inline void WriteAnyMap(JsonWriter& w,
                        const std::optional<std::map<std::string, nlohmann::json>>& map) {
  if (!map) {
    w.Null();
    return;
  }
  WriteAnyMap(w, *map);
}

// T is a JsonRecord.
template <typename T>
void WriteRecordList(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& r : *list) {
    r.WriteJson(w);
  }
  w.EndArray();
}

}  // namespace quonkit::internal
