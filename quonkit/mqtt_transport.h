// The one connection to the hub's MQTT bus: connects with a bounded retry (then keeps trying in
// the background), subscribes the recorded topics again on every (re)connection, fans inbound
// messages (queued 100 deep, the oldest dropped when full) out to the channels whose filter
// accepts them, and publishes envelopes to an address or a topic without waiting on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quonkit/address.h"
#include "quonkit/channel.h"
#include "quonkit/error.h"
#include "quonkit/message.h"
#include "quonkit/sleeper.h"

namespace quonkit {

// What a channel receives. Every channel gets a Message of its own; the address and the
// envelope are shared between them and only read.
struct Message {
  // The inbound topic exactly as received.
  std::string Topic;
  std::shared_ptr<const Address> Addr;
  std::shared_ptr<const QuonMessage> Payload;
};

// Channels are created (with the capacity they want) by their readers and shared with the
// transport.
using MessageCh = Channel<Message>;

// Accepts a message when Topic (a route pattern) covers its topic, Service equals its Service
// and Interface equals its Type; "*" as the whole text matches anything.
struct QuonFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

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
  // Stops the threads, disconnects cleanly and joins everything.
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
  // call Start from it. Listeners are only ever added.
  void OnConnected(std::function<void()> listener);
  bool IsConnected() const;

 private:
  struct Client;
  struct Control;
  struct SubAcks;
  struct SubOutcome;

  // The connection's owner: connects, reconnects, reads and writes, and runs the client
  // library's callbacks, which only record or queue. It never waits on the application.
  void runNetwork(std::stop_token stop);
  // Runs onConnect and onConnectionLost for each connection event, in order.
  void runEvents(std::stop_token stop);
  // Takes inbound messages off the queue and fans each out.
  void deliverInbound(std::stop_token stop);

  void onConnect(std::stop_token stop);
  void onConnectionLost(const std::string& cause);
  void onMessage(const std::string& topic, const std::string& payload, std::stop_token stop);
  bool isChannelInterested(const QuonFilter* filter, const std::string& topic,
                           const QuonMessage& msg);

  // One SUBSCRIBE for `topics` at `qos`, and the broker's answer: waited for until `deadline`,
  // without limit when there is none, and never past a lost connection or `stop`.
  SubOutcome subscribeAndWait(std::vector<std::string> topics, std::uint8_t qos,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              std::stop_token stop);

  std::unique_ptr<Client> client;
  std::uint8_t subQos;
  std::uint8_t pubQos;
  std::map<std::string, std::uint8_t> subs;
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels;
  std::map<std::string, QuonFilter> subFilters;
  int startFailRetryCount;
  std::chrono::milliseconds receiveChTimeout;
  MqttTransportOptions options;
  std::mutex channelRegMux;
  std::mutex subMutex;
  std::mutex listenersMux;
  std::vector<std::function<void()>> connectedListeners;
  std::unique_ptr<Control> control;
  std::unique_ptr<SubAcks> acks;
  std::jthread network;
  std::jthread events;
  std::jthread delivery;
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
