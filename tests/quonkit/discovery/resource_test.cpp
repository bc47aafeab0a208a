#include "quonkit/discovery/resource.h"

#include <string>

#include <gtest/gtest.h>

#include "quonkit/json_writer.h"

namespace quonkit::discovery {
namespace {

std::string ToJson(const JsonRecord& r) {
  JsonWriter w;
  r.WriteJson(w);
  return w.Take();
}

// The description the adapter registers.
Resource VexoResource() {
  Resource r;
  r.ResourceName = "vexo";
  r.ResourceType = "ad";
  r.Author = "your email";
  r.Version = "1";
  r.AdapterInfo.FwVersion = "all";
  r.AdapterInfo.Technology = "vexo";
  r.AdapterInfo.NetworkManagementType = "inclusion_exclusion";
  r.InstanceId = "1";
  return r;
}

TEST(Resource, WithoutMapsWritesNullsAndAnEmptyAppInfo) {
  EXPECT_EQ(ToJson(VexoResource()),
            R"({"resource_name":"vexo","resource_type":"ad","resource_full_name":"",)"
            R"("description":"","author":"your email","version":"1","package_name":"",)"
            R"("state":"","app_info":{},"adapter_info":{"fw_version":"all","technology":"vexo",)"
            R"("hw_dependency":null,"network_management_type":"inclusion_exclusion"},)"
            R"("config_required":false,"configs":null,"props":null,"doc_url":"",)"
            R"("is_instance_configurable":false,"instance_id":"1"})");
}

TEST(Resource, WritesPresentMapsWithSortedKeys) {
  Resource r = VexoResource();
  r.AdapterInfo.HwDependency = std::map<std::string, std::string>{};
  r.Configs = std::map<std::string, std::string>{{"b", "2"}, {"a", "<1>"}};
  r.Props = std::map<std::string, std::string>{};
  r.ConfigRequired = true;
  const std::string json = ToJson(r);
  EXPECT_NE(json.find(R"("hw_dependency":{})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("config_required":true,"configs":{"a":"\u003c1\u003e","b":"2"},)"
                      R"("props":{})"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace quonkit::discovery
