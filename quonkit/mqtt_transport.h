// The one connection to the hub's MQTT bus: connects with a bounded retry (then keeps trying in
// the background), subscribes the recorded topics again on every (re)connection, fans inbound
// messages (queued 100 deep and 4 MiB, the oldest dropped when full) out to the channels whose
// filter accepts them, and publishes envelopes to an address or a topic without waiting on the
// network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "quonkit/address.h"
#include "quonkit/error.h"
#include "quonkit/message.h"
#include "quonkit/mqtt_message.h"
#include "quonkit/sleeper.h"

namespace quonkit {

namespace internal {
class InboundQueue;
class MqttLink;
class Subscriptions;
}  // namespace internal

// Timings and the sleeper, injectable so tests run fast. The defaults are the production
// values.
struct MqttTransportOptions {
  // Sleeps of the retry loop in Start.
  std::shared_ptr<Sleeper> sleeper = std::make_shared<RealSleeper>();
  // Start makes at most startFailRetryCount - 1 attempts, sleeping n*n seconds after attempt n.
  int startFailRetryCount = 10;
  std::chrono::milliseconds subscribeTimeout = std::chrono::seconds(20);
  // How long one delivery may wait for one channel.
  std::chrono::milliseconds receiveChTimeout = std::chrono::seconds(10);
  // Reconnection after a lost connection: first wait, doubled after each failure up to the max.
  std::chrono::milliseconds reconnectMinDelay = std::chrono::seconds(1);
  std::chrono::milliseconds reconnectMaxDelay = std::chrono::minutes(10);
  // Background attempts once Start has given up, doubling likewise.
  std::chrono::milliseconds backgroundMinDelay = std::chrono::minutes(1);
  std::chrono::milliseconds backgroundMaxDelay = std::chrono::minutes(10);
  // MQTT keep-alive; the client library takes no less than 5 s.
  std::chrono::seconds keepAlive = std::chrono::seconds(30);
};

class MqttTransport {
 public:
  // Prefer NewMqttTransport. Creates the client (clean session as given, keep-alive 30 s,
  // MQTT 3.1.1, TCP_NODELAY, state in memory) and its threads, but does not connect. A URI that
  // cannot be used (not plain MQTT, no host, a bad port) is not an error here: Start returns it.
  MqttTransport(const std::string& brokerUri, const std::string& clientId, const std::string& user,
                const std::string& password, bool cleanSession, std::uint8_t subQos,
                std::uint8_t pubQos, MqttTransportOptions options);
  // Stop().
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects, retrying after n*n seconds (through the sleeper) up to startFailRetryCount - 1
  // attempts of at most 30 s each. Blocks until connected or given up; returns the last
  // attempt's error then, and from there on the transport keeps connecting in the background.
  // A URI that cannot be used (an ssl:// or mqtts:// one among them) fails at once, without
  // attempts. A stop request ends the attempt or the sleep under way at once: Start then
  // returns an error and no background attempts follow. Call once.
  [[nodiscard]] Error Start(std::stop_token stop);
  [[nodiscard]] Error Start() { return Start(std::stop_token()); }

  // Subscribes at subQos and waits for the broker's answer (at most subscribeTimeout). A topic
  // subscribed successfully, or not answered only because the client is not connected (or
  // lost its connection before the answer), is subscribed again on every (re)connection; a
  // topic the client or the broker refuses, or whose answer times out, is not. The empty topic
  // does nothing. Subscriptions are made one at a time.
  [[nodiscard]] Error Subscribe(const std::string& topic);

  // Adds or replaces the channel under `name`; it receives every inbound message (unless a
  // filter registered earlier under the same name is still kept).
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
  // Adds or replaces channel and filter under `name`.
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                 const std::string& topic, const std::string& service,
                                 const std::string& interface);

  // Publishes to the topic of `addr` (which may set its empty PayloadType to "j1"). Fails only
  // when the envelope has no JSON form; whether the broker got the message is not reported,
  // and a message published while there is no connection is dropped. Never blocks on the
  // network. Safe from any thread.
  [[nodiscard]] Error Publish(Address& addr, const QuonMessage& msg);
  [[nodiscard]] Error PublishToTopic(const std::string& topic, const QuonMessage& msg);
  // Publishes `response` to the request's "resp_to" topic; an error, and nothing published,
  // when the request has none.
  [[nodiscard]] Error RespondToRequest(const QuonMessage& request, const QuonMessage& response);

  // `listener` runs after every successful connection, once the recorded topics have been
  // subscribed again, on the transport's connection-event thread: keep it short and do not
  // call Start or Stop from it. Listeners are only ever added (until Stop).
  void OnConnected(std::function<void()> listener);
  bool IsConnected() const;

  // Ends the transport's threads (waiting for a listener or a delivery under way), disconnects
  // cleanly and drops the connected listeners, so none runs afterwards and whatever they hold
  // is released here, on the calling thread. Publishing afterwards drops quietly; nothing is
  // received or connected again. Idempotent; not from a listener.
  void Stop();

 private:
  void onConnect(std::stop_token stop);

  MqttTransportOptions options;
  std::uint8_t pubQos;
  std::mutex listenersMux;
  std::vector<std::function<void()>> connectedListeners;
  std::once_flag stopped;
  // Filled by the link's network thread, drained by the subscriptions' delivery thread.
  std::unique_ptr<internal::InboundQueue> inbound;
  std::unique_ptr<internal::MqttLink> link;
  std::unique_ptr<internal::Subscriptions> subscriptions;
};

// A new transport, not connected. Production: NewMqttTransport(uri, clientId, user, password,
// true, 1, 1).
std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& brokerUri,
                                                const std::string& clientId,
                                                const std::string& user,
                                                const std::string& password, bool cleanSession,
                                                std::uint8_t subQos, std::uint8_t pubQos,
                                                MqttTransportOptions options = {});

}  // namespace quonkit
