/*
 * Writes the discovery records as JSON objects, key by key in a fixed order. A Resource has its
 * nested records write themselves in place, and its optional maps go through the shared
 * WriteStringMap helper.
 */
#include "quonkit/discovery/resource.h"

#include "quonkit/internal/json_fields.h"

namespace quonkit::discovery {

using internal::WriteStringMap;

void AppInfo::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.EndObject();
}

void AdapterInfo::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("fw_version");
  w.String(FwVersion);
  w.Key("technology");
  w.String(Technology);
  w.Key("hw_dependency");
  WriteStringMap(w, HwDependency);
  w.Key("network_management_type");
  w.String(NetworkManagementType);
  w.EndObject();
}

void Resource::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("resource_name");
  w.String(ResourceName);
  w.Key("resource_type");
  w.String(ResourceType);
  w.Key("resource_full_name");
  w.String(ResourceFullName);
  w.Key("description");
  w.String(Description);
  w.Key("author");
  w.String(Author);
  w.Key("version");
  w.String(Version);
  w.Key("package_name");
  w.String(PackageName);
  w.Key("state");
  w.String(State);
  // The key has to come first; the nested record then opens and closes its own object as that
  // key's value. Inside this method AppInfo and AdapterInfo name the members, not the types.
  w.Key("app_info");
  AppInfo.WriteJson(w);
  w.Key("adapter_info");
  AdapterInfo.WriteJson(w);
  w.Key("config_required");
  w.Bool(ConfigRequired);
  w.Key("configs");
  WriteStringMap(w, Configs);
  w.Key("props");
  WriteStringMap(w, Props);
  w.Key("doc_url");
  w.String(DocUrl);
  w.Key("is_instance_configurable");
  w.Bool(IsInstanceConfigurable);
  w.Key("instance_id");
  w.String(InstanceId);
  w.EndObject();
}

}  // namespace quonkit::discovery
