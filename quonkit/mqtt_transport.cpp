/*
 * Outbound envelopes are turned into JSON on the caller's thread and handed to the link; inbound
 * ones go from the link through the queue to the subscriptions. Start makes its attempts on the
 * calling thread and, on giving up, passes the job to the link. Each connection event first
 * subscribes the recorded topics again and then runs the listeners. Stop takes effect once and is
 * final.
 */
#include "quonkit/mqtt_transport.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "quonkit/internal/inbound_queue.h"
#include "quonkit/internal/mqtt_link.h"
#include "quonkit/internal/reconnect_policy.h"
#include "quonkit/internal/subscriptions.h"

// Three pieces, each with its own threads: the link (internal/mqtt_link) owns the connection
// and its network thread, and runs the connection events on its event thread; the
// subscriptions (internal/subscriptions) keep the topics and channels and fan inbound messages
// out on their delivery thread; the reconnect policy (internal/reconnect_policy) says when to
// try again. This file joins them and runs Start's own attempts.

namespace quonkit {

// Built in order of dependence: the queue first, since the link and the subscriptions both keep
// using it, then the link, which the subscriptions refer to. The members are declared in the same
// order, so destruction runs the other way round.
MqttTransport::MqttTransport(const std::string& brokerUri, const std::string& clientId,
                             const std::string& user, const std::string& password,
                             bool cleanSession, std::uint8_t subscribeQos, std::uint8_t publishQos,
                             MqttTransportOptions transportOptions)
    : options(std::move(transportOptions)),
      pubQos(publishQos),
      inbound(std::make_unique<internal::InboundQueue>()) {
  internal::LinkSettings settings{
      .brokerUri = brokerUri,
      .clientId = clientId,
      .user = user,
      .password = password,
      .cleanSession = cleanSession,
      .keepAlive = options.keepAlive,
      .delays = {.startFailRetryCount = options.startFailRetryCount,
                 .lostMin = options.reconnectMinDelay,
                 .lostMax = options.reconnectMaxDelay,
                 .backgroundMin = options.backgroundMinDelay,
                 .backgroundMax = options.backgroundMaxDelay},
  };
  // The handlers run only once Start has been called, after the subscriptions exist.
  link = std::make_unique<internal::MqttLink>(
      std::move(settings), *inbound,
      internal::MqttLink::Handlers{
          .connected = [this](std::stop_token stop) { onConnect(stop); },
          .lost =
              [](const std::string& cause) {
                spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
              },
      });
  subscriptions = std::make_unique<internal::Subscriptions>(
      *link, *inbound, subscribeQos, options.subscribeTimeout, options.receiveChTimeout);
}

MqttTransport::~MqttTransport() {
  Stop();
}

void MqttTransport::Stop() {
  // A second call does nothing, and one made while the first is still running waits for it to
  // finish, so every caller returns to a stopped transport.
  std::call_once(stopped, [this] {
    // The link first: once its event thread has ended, no listener runs again.
    link->Stop();
    subscriptions->Stop();
    // Swapped out under the lock but destroyed after it is released: destroying a listener may run
    // the destructors of whatever it holds, and one that called OnConnected would otherwise lock
    // the same mutex twice.
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard lock(listenersMux);
      dropped.swap(connectedListeners);
    }
  });
}

Error MqttTransport::Start(std::stop_token stop) {
  spdlog::info("<MqttAd> Connecting to MQTT broker ");
  if (const Error& unusable = link->Unusable()) {
    // Nothing a retry could change.
    spdlog::error("<MqttAd> Can't connect to MQTT broker :{}", unusable.Text());
    return unusable;
  }
  // Only the attempt count matters here, so the delays keep their defaults; the link has its own
  // copy of the configured ones.
  const internal::ReconnectPolicy policy({.startFailRetryCount = options.startFailRetryCount});
  // Stays the result when startFailRetryCount is 1 or less: the loop then makes no attempt, and
  // the background attempts take over at once.
  Error last("no connection attempt made");
  for (int n = 1; n <= policy.StartAttempts() && !stop.stop_requested(); ++n) {
    last = link->Attempt(stop);
    if (!last || stop.stop_requested()) {
      break;
    }
    // The sleep follows the last failed attempt too. With a count of 10 there are nine attempts
    // and sleeps of 1, 4, 9 up to 81 s, 285 s in all.
    const std::chrono::seconds sleep = internal::ReconnectPolicy::StartSleepAfter(n);
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", sleep.count());
    if (!options.sleeper->SleepOrStop(sleep, stop)) {
      break;
    }
  }
  // Returning here skips StartGaveUp, so a stopped Start leaves no background attempts behind. If
  // the connection was made before the stop was noticed, the result of that attempt is returned
  // instead.
  if (stop.stop_requested() && !link->IsConnected()) {
    return Error("connection attempts stopped");
  }
  if (last) {
    link->StartGaveUp();
  }
  return last;
}

void MqttTransport::onConnect(std::stop_token stop) {
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  // Comes before the listeners, so that a listener which publishes a request does so after the
  // topics for its answer have been asked for again.
  subscriptions->Resubscribe(stop);
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(listenersMux);
    // Running a copy without the lock lets a listener call OnConnected itself. One added that way
    // first runs on the next connection.
    listeners = connectedListeners;
  }
  for (const auto& listener : listeners) {
    listener();
  }
}

Error MqttTransport::Subscribe(const std::string& topic) {
  return subscriptions->Subscribe(topic);
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  subscriptions->RegisterChannel(name, std::move(ch));
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> ch,
                                              const std::string& topic, const std::string& service,
                                              const std::string& interface) {
  subscriptions->RegisterChannelWithFilter(name, std::move(ch),
                                           QuonFilter{topic, service, interface});
}

void MqttTransport::OnConnected(std::function<void()> listener) {
  std::lock_guard lock(listenersMux);
  // Nothing is run here, even when already connected, so register before Start to catch the first
  // connection.
  connectedListeners.push_back(std::move(listener));
}

bool MqttTransport::IsConnected() const {
  return link->IsConnected();
}

Error MqttTransport::Publish(Address& addr, const QuonMessage& msg) {
  return PublishToTopic(addr.Serialize(), msg);
}

Error MqttTransport::PublishToTopic(const std::string& topic, const QuonMessage& msg) {
  auto [json, err] = msg.SerializeToJson();
  // A failed conversion returns before the link is touched, so no partial JSON is published.
  // Success means only that the text was handed to the link.
  if (err) {
    return err;
  }
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  link->Publish(topic, json, pubQos);
  return {};
}

Error MqttTransport::RespondToRequest(const QuonMessage& request, const QuonMessage& response) {
  if (request.ResponseToTopic.empty()) {
    return Error("request has no response topic");
  }
  return PublishToTopic(request.ResponseToTopic, response);
}

std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& brokerUri,
                                                const std::string& clientId,
                                                const std::string& user,
                                                const std::string& password, bool cleanSession,
                                                std::uint8_t subQos, std::uint8_t pubQos,
                                                MqttTransportOptions options) {
  return std::make_unique<MqttTransport>(brokerUri, clientId, user, password, cleanSession, subQos,
                                         pubQos, std::move(options));
}

}  // namespace quonkit
