// The responder against a real Mosquitto, with a plain MQTT client as the hub.
#include "quonkit/discovery/responder.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quonkit/json_writer.h"
#include "quonkit/message.h"
#include "quonkit/mqtt_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/mqtt_hub.h"

namespace quonkit::discovery {
namespace {

using namespace std::chrono_literals;
using testsupport::HubMessage;

constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:discovery";
constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:discovery";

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

std::string ToJson(const JsonRecord& r) {
  JsonWriter w;
  r.WriteJson(w);
  return w.Take();
}

std::string Request(const std::string& type, const std::string& service,
                    const std::string& respTo = "") {
  std::string json = R"({"type":")" + type + R"(","serv":")" + service +
                     R"(","val_t":"null","val":null,"tags":null,"props":null,"ver":"1",)"
                     R"("corid":"",)";
  if (!respTo.empty()) {
    json += R"("resp_to":")" + respTo + R"(",)";
  }
  return json + R"("ctime":"2024-01-01T00:00:00Z","uid":"req-1"})";
}

class ServiceDiscoveryResponderTest : public ::testing::Test {
 protected:
  ServiceDiscoveryResponderTest()
      : broker({.users = {{"vexo", "vexo-secret"}, {"hub", "hub-secret"}}, .acl = {}}) {}

  void SetUp() override {
    ASSERT_TRUE(broker.Start()) << broker.Log();
    transport = NewMqttTransport(broker.Uri(), "vexo_adapter", "vexo", "vexo-secret", true, 1, 1);
    ASSERT_FALSE(transport->Start());
    // Stands in for the router's queue, which has no filter.
    routerCh = std::make_shared<MessageCh>(5);
    transport->RegisterChannel("ch1", routerCh);
    responder = NewServiceDiscoveryResponder(*transport);
    responder->RegisterResource(VexoResource());
    responder->Start();

    hub = std::make_unique<testsupport::MqttHub>(broker.Uri(), "hub", "hub-secret");
    ASSERT_TRUE(hub->Connect()) << hub->LastError();
    ASSERT_TRUE(hub->Subscribe(kReportTopic)) << hub->LastError();
  }

  void TearDown() override {
    responder.reset();
    transport.reset();
    hub.reset();
    if (HasFailure()) {
      std::cerr << "---- log ----\n" << logs.Dump();
    }
    broker.PrintLogIfFailed();
  }

  // The report as the hub reads it; checks the parts every report shares.
  QuonMessage ExpectReport(const HubMessage& got) {
    EXPECT_EQ(got.topic, kReportTopic);
    auto [msg, err] = NewMessageFromBytes(got.payload);
    EXPECT_EQ(msg.Type, "evt.discovery.report");
    EXPECT_EQ(msg.Service, "system");
    EXPECT_EQ(msg.ValueType, "object");
    EXPECT_EQ(msg.ValueObj, ToJson(VexoResource()));
    EXPECT_EQ(msg.CorrelationID, "");
    EXPECT_EQ(got.payload.find("\"resp_to\""), std::string::npos) << got.payload;
    EXPECT_EQ(msg.UID.size(), 36u);
    return msg;
  }

  testsupport::LogCapture logs;
  testsupport::MosquittoBroker broker;
  std::unique_ptr<MqttTransport> transport;
  std::shared_ptr<MessageCh> routerCh;
  std::unique_ptr<ServiceDiscoveryResponder> responder;
  std::unique_ptr<testsupport::MqttHub> hub;
};

TEST_F(ServiceDiscoveryResponderTest, AnswersAnyRequestOnTheRequestTopicWithTheResource) {
  ASSERT_TRUE(hub->Publish(kRequestTopic, Request("cmd.discovery.request", "system")));
  auto got = hub->Receive();
  ASSERT_TRUE(got);
  ExpectReport(*got);
  EXPECT_TRUE(logs.WaitFor(spdlog::level::debug, "New responder request"));

  // The router's unfiltered queue sees the same request.
  auto routed = routerCh->ReceiveFor(10s);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->Topic, kRequestTopic);
  EXPECT_EQ(routed->Payload->Type, "cmd.discovery.request");
}

TEST_F(ServiceDiscoveryResponderTest, EachRequestGetsItsOwnReportOnTheFixedTopic) {
  // Type, service and "resp_to" of a request make no difference.
  ASSERT_TRUE(hub->Publish(kRequestTopic, Request("anything", "other", "pt:j1/mt:rsp/rt:app")));
  ASSERT_TRUE(hub->Publish(kRequestTopic, "not even json"));
  auto first = hub->Receive();
  ASSERT_TRUE(first);
  auto second = hub->Receive();
  ASSERT_TRUE(second);
  const auto a = ExpectReport(*first);
  const auto b = ExpectReport(*second);
  EXPECT_NE(a.UID, b.UID);
  EXPECT_EQ(hub->Receive(300ms), std::nullopt);
}

TEST_F(ServiceDiscoveryResponderTest, MessagesOnOtherTopicsAreNotAnswered) {
  constexpr const char* kOther = "pt:j1/mt:cmd/rt:discovery/rn:vexo";
  ASSERT_FALSE(transport->Subscribe(kOther));
  ASSERT_TRUE(hub->Publish(kOther, Request("cmd.discovery.request", "system")));
  // The transport got it (the router's queue shows it), and the responder stays silent.
  auto routed = routerCh->ReceiveFor(10s);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->Topic, kOther);
  EXPECT_EQ(hub->Receive(300ms), std::nullopt);
  EXPECT_EQ(logs.CountStartingWith(spdlog::level::debug, "New responder request"), 0);
}

}  // namespace
}  // namespace quonkit::discovery
