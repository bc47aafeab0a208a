/*
 * Turns the thing records into JSON objects, writing each field under its fixed short key in a
 * fixed order. A report hands its services to WriteRecordList and a service hands on its
 * interfaces the same way, so the JSON nests as the records do. The records are only read, and an
 * empty text is written as an empty string, not left out.
 */
#include "quonkit/quontype/inclusion_report.h"

#include "quonkit/internal/json_fields.h"

namespace quonkit::quontype {

using internal::WriteAnyMap;
using internal::WriteRecordList;
using internal::WriteStringList;
using internal::WriteStringMap;

void Interface::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("intf_t");
  w.String(Type);
  w.Key("msg_t");
  w.String(MsgType);
  w.Key("val_t");
  w.String(ValueType);
  w.Key("ver");
  w.String(Version);
  w.EndObject();
}

void Service::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("name");
  w.String(Name);
  w.Key("alias");
  w.String(Alias);
  w.Key("address");
  w.String(Address);
  w.Key("enabled");
  w.Bool(Enabled);
  w.Key("groups");
  WriteStringList(w, Groups);
  w.Key("props");
  WriteAnyMap(w, Props);
  w.Key("tags");
  WriteStringList(w, Tags);
  w.Key("prop_set_ref");
  w.String(PropSetReference);
  w.Key("interfaces");
  WriteRecordList(w, Interfaces);
  w.EndObject();
}

void ThingInclusionReport::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("integr_id");
  w.String(IntegrationId);
  w.Key("address");
  w.String(Address);
  w.Key("type");
  w.String(Type);
  w.Key("product_hash");
  w.String(ProductHash);
  w.Key("alias");
  w.String(Alias);
  w.Key("comm_tech");
  w.String(CommTechnology);
  w.Key("product_id");
  w.String(ProductId);
  w.Key("product_name");
  w.String(ProductName);
  w.Key("manufacturer_id");
  w.String(ManufacturerId);
  w.Key("device_id");
  w.String(DeviceId);
  w.Key("hw_ver");
  w.String(HwVersion);
  w.Key("sw_ver");
  w.String(SwVersion);
  w.Key("power_source");
  w.String(PowerSource);
  // The interval is held as text, so it goes out as a JSON string even when it looks like a
  // number.
  w.Key("wakeup_interval");
  w.String(WakeUpInterval);
  w.Key("security");
  w.String(Security);
  w.Key("tags");
  WriteStringList(w, Tags);
  w.Key("groups");
  WriteStringList(w, Groups);
  w.Key("prop_set");
  // Absent and empty differ: no map gives null, an empty one gives {}. With one set "a" holding x
  // = 1 the result is {"a":{"x":1}}.
  if (!PropSets) {
    w.Null();
  } else {
    w.BeginObject();
    // std::map iterates in key order, so equal reports list their sets in the same order.
    for (const auto& [name, props] : *PropSets) {
      w.Key(name);
      WriteAnyMap(w, props);
    }
    w.EndObject();
  }
  w.Key("tech_specific_props");
  WriteStringMap(w, TechSpecificProps);
  w.Key("services");
  WriteRecordList(w, Services);
  w.EndObject();
}

}  // namespace quonkit::quontype
