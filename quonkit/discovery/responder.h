// Answers the hub's discovery requests: every message on "pt:j1/mt:cmd/rt:discovery" is
// answered with an "evt.discovery.report" on "pt:j1/mt:evt/rt:discovery" whose value is the
// adapter's Resource. One task of its own, started by Start.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "quonkit/discovery/resource.h"
#include "quonkit/mqtt_transport.h"

namespace quonkit::discovery {

class ServiceDiscoveryResponder {
 public:
  // The transport must outlive the responder.
  explicit ServiceDiscoveryResponder(MqttTransport& transport);
  // Closes the request channel and joins the task.
  ~ServiceDiscoveryResponder();
  ServiceDiscoveryResponder(const ServiceDiscoveryResponder&) = delete;
  ServiceDiscoveryResponder& operator=(const ServiceDiscoveryResponder&) = delete;

  // Stores a copy, replacing the previous one. Call it before Start: the task reads the
  // resource without a lock.
  void RegisterResource(const Resource& resource);
  // Subscribes the request topic (blocking until the broker answers or the transport's
  // subscribe time-out), registers the request channel "discovery-responder" and starts the
  // task. Failures are not reported. Call once.
  void Start();

 private:
  void responder(std::stop_token stop);

  MqttTransport& mqt;
  Resource resource;
  const std::string discoveryRequestTopic = "pt:j1/mt:cmd/rt:discovery";
  const std::string responderTopic = "pt:j1/mt:evt/rt:discovery";
  std::shared_ptr<MessageCh> requestsCh;
  std::jthread task;
};

// A responder with an empty resource and a new request channel of capacity 0.
std::unique_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(MqttTransport& transport);

}  // namespace quonkit::discovery
