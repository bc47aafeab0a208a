#include "quonkit/discovery/responder.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "quonkit/address.h"
#include "quonkit/message.h"

namespace quonkit::discovery {

ServiceDiscoveryResponder::ServiceDiscoveryResponder(MqttTransport& transport)
    : mqt(transport), requestsCh(std::make_shared<MessageCh>(0)) {}

ServiceDiscoveryResponder::~ServiceDiscoveryResponder() {
  // The task waits on the channel; closing it is what ends the task.
  requestsCh->Close();
  if (task.joinable()) {
    task.join();
  }
}

void ServiceDiscoveryResponder::RegisterResource(const Resource& r) {
  resource = r;
}

void ServiceDiscoveryResponder::Start() {
  (void)mqt.Subscribe(discoveryRequestTopic);
  mqt.RegisterChannelWithFilter("discovery-responder", requestsCh, discoveryRequestTopic, "*", "*");
  task = std::jthread([this](std::stop_token stop) { responder(stop); });
}

void ServiceDiscoveryResponder::responder(std::stop_token stop) {
  // The request itself is not looked at: any message on the request topic is a request.
  while (!stop.stop_requested()) {
    auto request = requestsCh->Receive();
    if (!request) {
      return;
    }
    spdlog::debug("New responder request");
    QuonMessage report =
        NewMessage("evt.discovery.report", "system", "object",
                   std::make_shared<const Resource>(resource), std::nullopt, std::nullopt, nullptr);
    Address addr;
    addr.MsgType = "evt";
    addr.ResourceType = "discovery";
    (void)mqt.Publish(addr, report);
  }
}

std::unique_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(MqttTransport& transport) {
  return std::make_unique<ServiceDiscoveryResponder>(transport);
}

}  // namespace quonkit::discovery
