#include "tests/support/mqtt_hub.h"

#include <mutex>
#include <utility>

#include <mqtt/async_client.h>

#include "quonkit/channel.h"

namespace testsupport {
namespace {
constexpr std::chrono::seconds kTimeout{10};
}  // namespace

struct MqttHub::Impl {
  Impl(const std::string& uri, const std::string& clientId)
      : cli(uri, clientId, mqtt::create_options(MQTTVERSION_3_1_1)) {}

  // Runs one client operation; records the failure text.
  template <typename F>
  bool Run(F&& op) {
    try {
      mqtt::token_ptr tok = op();
      if (!tok->wait_for(kTimeout)) {
        SetError("timed out");
        return false;
      }
      return true;
    } catch (const mqtt::exception& e) {
      SetError(e.what());
      return false;
    }
  }
  void SetError(std::string text) {
    std::lock_guard lock(mu);
    lastError = std::move(text);
  }

  mqtt::async_client cli;
  mqtt::connect_options opts;
  quonkit::Channel<HubMessage> received{10000};
  mutable std::mutex mu;
  std::string lastError;
};

MqttHub::MqttHub(std::string uri, std::string user, std::string password, std::string clientId)
    : impl_(std::make_unique<Impl>(uri, clientId)) {
  impl_->opts = mqtt::connect_options_builder()
                    .clean_session(true)
                    .mqtt_version(MQTTVERSION_3_1_1)
                    .user_name(user)
                    .password(password)
                    .finalize();
  Impl* impl = impl_.get();
  impl_->cli.set_message_callback([impl](mqtt::const_message_ptr m) {
    impl->received.TrySend(HubMessage{m->get_topic(), m->to_string()});
  });
}

MqttHub::~MqttHub() {
  try {
    if (impl_->cli.is_connected()) {
      impl_->cli.disconnect()->wait_for(kTimeout);
    }
  } catch (const mqtt::exception&) {
    // The broker may be gone already.
  }
  impl_->cli.disable_callbacks();
}

bool MqttHub::Connect() {
  return impl_->Run([&] { return impl_->cli.connect(impl_->opts); });
}

bool MqttHub::Subscribe(const std::string& topic) {
  return impl_->Run([&] { return impl_->cli.subscribe(topic, 1); });
}

bool MqttHub::Publish(const std::string& topic, const std::string& payload) {
  return impl_->Run(
      [&] { return impl_->cli.publish(topic, payload.data(), payload.size(), 1, false); });
}

std::optional<HubMessage> MqttHub::Receive(std::chrono::milliseconds timeout) {
  return impl_->received.ReceiveFor(timeout);
}

std::string MqttHub::LastError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastError;
}

}  // namespace testsupport
