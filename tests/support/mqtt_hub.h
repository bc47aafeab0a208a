// A plain MQTT client standing in for the hub in integration tests and benchmarks: publishes raw
// payloads and collects what arrives on its subscriptions, so tests see exactly what went over
// the broker. It runs libmosquitto's own network thread and sets TCP_NODELAY on its socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace testsupport {

struct HubMessage {
  std::string topic;
  std::string payload;
};

class MqttHub {
 public:
  // `uri` is "tcp://HOST:PORT" (the "tcp://" may be left out).
  MqttHub(std::string uri, std::string user, std::string password,
          std::string clientId = "test-hub");
  ~MqttHub();
  MqttHub(const MqttHub&) = delete;
  MqttHub& operator=(const MqttHub&) = delete;

  // Hands every arriving message to `handler` (on the client's network thread) instead of
  // keeping it for Receive(). Call before Connect().
  void OnMessage(std::function<void(HubMessage)> handler);

  // Each call blocks until the broker answered; false (with the reason in LastError()) on
  // failure or after 10 s.
  [[nodiscard]] bool Connect();
  [[nodiscard]] bool Subscribe(const std::string& topic);
  // QoS 1, waits for the broker's acknowledgement.
  [[nodiscard]] bool Publish(const std::string& topic, const std::string& payload);
  // QoS 1, returns once the message is queued for sending.
  [[nodiscard]] bool PublishNoWait(const std::string& topic, const std::string& payload);

  // The next message on the subscriptions, in arrival order; nullopt after `timeout`.
  std::optional<HubMessage> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
