#include "quonkit/mqtt_transport.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <MQTTAsync.h>
#include <mqtt/async_client.h>
#include <spdlog/spdlog.h>

#include "quonkit/utils/utils.h"

namespace quonkit {
namespace {

using Clock = std::chrono::steady_clock;

// Long waits on Paho tokens and on channels are cut into slices so that a stop request is seen
// promptly.
constexpr std::chrono::milliseconds kWaitSlice{100};

// Waits for a Paho token until it completes (true) or `stop` is requested (false). Throws
// mqtt::exception when the operation failed.
bool WaitToken(const mqtt::token_ptr& tok, std::stop_token stop) {
  while (!tok->wait_for(kWaitSlice)) {
    if (stop.stop_requested()) {
      return false;
    }
  }
  return true;
}

// Sends on a channel, giving up after `timeout`, when the channel is closed or on a stop.
bool SendWithin(MessageCh& ch, const Message& msg, std::chrono::milliseconds timeout,
                std::stop_token stop) {
  const auto deadline = Clock::now() + timeout;
  while (!ch.Closed() && !stop.stop_requested()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return false;
    }
    if (ch.SendFor(msg, std::min(left, kWaitSlice))) {
      return true;
    }
  }
  return false;
}

std::int64_t Seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// The Paho client and the options every connection attempt uses. Without a client (the URI was
// rejected) every attempt fails with createErr.
struct MqttTransport::Client {
  std::unique_ptr<mqtt::async_client> cli;
  mqtt::connect_options mqttOptions;
  Error createErr;
};

struct MqttTransport::Inbound {
  std::string topic;
  std::string payload;
};

// Everything the Paho callbacks hand over, and the reconnection schedule the connection thread
// follows. The callbacks hold it by shared_ptr, so a late callback never touches a destroyed
// transport.
struct MqttTransport::Events {
  struct ConnEvent {
    bool connected;
    std::string cause;
  };

  void Post(ConnEvent e) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(e));
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<ConnEvent> queue;
  // While Start runs its own attempts the connection thread makes none.
  bool startRunning = false;
  std::optional<Clock::time_point> retryAt;
  std::chrono::milliseconds retryDelay{};
  std::chrono::milliseconds retryMax{};

  // Inbound messages in arrival order; a full queue holds up the client's receiving.
  Channel<Inbound> inbound{100};
};

MqttTransport::MqttTransport(const std::string& brokerUri, const std::string& clientId,
                             const std::string& user, const std::string& password,
                             bool cleanSession, std::uint8_t subscribeQos, std::uint8_t publishQos,
                             MqttTransportOptions transportOptions)
    : client(std::make_unique<Client>()),
      subQos(subscribeQos),
      pubQos(publishQos),
      startFailRetryCount(transportOptions.startFailRetryCount),
      receiveChTimeout(transportOptions.receiveChTimeout),
      options(std::move(transportOptions)),
      events(std::make_shared<Events>()) {
  // Reconnection is driven by the connection thread rather than by Paho: Paho keeps retrying
  // on its own after a failed first connect, and a connect() issued while it is connected
  // never completes, so two connectors would race.
  auto builder = mqtt::connect_options_builder()
                     .clean_session(cleanSession)
                     .keep_alive_interval(std::chrono::seconds(30))
                     .connect_timeout(std::chrono::seconds(30))
                     .automatic_reconnect(false)
                     .mqtt_version(MQTTVERSION_3_1_1);
  if (!user.empty()) {
    builder.user_name(user);
  }
  if (!password.empty()) {
    builder.password(password);
  }
  client->mqttOptions = builder.finalize();

  // OpenSSL initialises itself when a TLS broker needs it; left to the C library, its set-up
  // costs megabytes of resident memory on every start, also for plain TCP.
  static std::once_flag pahoInit;
  std::call_once(pahoInit, [] {
    MQTTAsync_init_options init = MQTTAsync_init_options_initializer;
    init.do_openssl_init = 0;
    MQTTAsync_global_init(&init);
  });
  try {
    client->cli = std::make_unique<mqtt::async_client>(brokerUri, clientId,
                                                       mqtt::create_options(MQTTVERSION_3_1_1));
    std::shared_ptr<Events> ev = events;
    client->cli->set_connected_handler([ev](const std::string&) { ev->Post({true, {}}); });
    client->cli->set_connection_lost_handler([ev](const std::string& cause) {
      ev->Post({false, cause});
    });
    client->cli->set_message_callback([ev](mqtt::const_message_ptr m) {
      if (m) {
        ev->inbound.Send(Inbound{m->get_topic(), m->to_string()});
      }
    });
  } catch (const mqtt::exception& e) {
    client->cli.reset();
    client->createErr = Error(e.what());
  }

  supervisor = std::jthread([this](std::stop_token stop) { superviseConnection(stop); });
  delivery = std::jthread([this](std::stop_token stop) { deliverInbound(stop); });
}

MqttTransport::~MqttTransport() {
  supervisor.request_stop();
  delivery.request_stop();
  events->inbound.Close();
  supervisor.join();
  delivery.join();
  if (!client->cli) {
    return;
  }
  try {
    if (client->cli->is_connected()) {
      client->cli->disconnect(std::chrono::seconds(1))->wait_for(std::chrono::seconds(2));
    }
  } catch (const mqtt::exception& e) {
    spdlog::debug("<MqttAd> Disconnect failed :{}", e.what());
  }
  try {
    client->cli->disable_callbacks();
  } catch (const mqtt::exception&) {
    // Nothing left to do with a client that is being destroyed.
  }
  client->cli.reset();
}

Error MqttTransport::connectOnce(std::stop_token stop) {
  if (!client->cli) {
    return client->createErr;
  }
  try {
    if (client->cli->is_connected()) {
      return {};
    }
    if (!WaitToken(client->cli->connect(client->mqttOptions), stop)) {
      return Error("connection attempt abandoned");
    }
    return {};
  } catch (const mqtt::exception& e) {
    return Error(e.what());
  }
}

Error MqttTransport::Start() {
  spdlog::info("<MqttAd> Connecting to MQTT broker ");
  {
    std::lock_guard lock(events->mu);
    events->startRunning = true;
  }
  Error last("no connection attempt made");
  for (int n = 1; n < startFailRetryCount; ++n) {
    last = connectOnce({});
    if (!last) {
      break;
    }
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", n * n);
    options.sleeper->SleepFor(std::chrono::seconds(n * n));
  }
  {
    std::lock_guard lock(events->mu);
    events->startRunning = false;
    if (last) {
      events->retryDelay = options.backgroundMinDelay;
      events->retryMax = options.backgroundMaxDelay;
      events->retryAt = Clock::now() + events->retryDelay;
    }
  }
  events->cv.notify_all();
  return last;
}

void MqttTransport::superviseConnection(std::stop_token stop) {
  Events& ev = *events;
  std::unique_lock lock(ev.mu);
  while (!stop.stop_requested()) {
    if (!ev.queue.empty()) {
      Events::ConnEvent e = std::move(ev.queue.front());
      ev.queue.pop_front();
      if (e.connected) {
        ev.retryAt.reset();
      } else if (!ev.retryAt) {
        ev.retryDelay = options.reconnectMinDelay;
        ev.retryMax = options.reconnectMaxDelay;
        ev.retryAt = Clock::now() + ev.retryDelay;
      }
      lock.unlock();
      if (e.connected) {
        onConnect(stop);
      } else {
        onConnectionLost(e.cause);
      }
      lock.lock();
      continue;
    }
    if (ev.retryAt && !ev.startRunning && Clock::now() >= *ev.retryAt) {
      lock.unlock();
      Error err = connectOnce(stop);
      lock.lock();
      if (!err) {
        ev.retryAt.reset();
        continue;
      }
      if (stop.stop_requested()) {
        break;
      }
      ev.retryDelay = std::min(ev.retryDelay * 2, ev.retryMax);
      ev.retryAt = Clock::now() + ev.retryDelay;
      const auto delay = ev.retryDelay;
      lock.unlock();
      spdlog::info("<MqttAd> Reconnection failed :{} , retrying after {} sec.", err.Text(),
                   Seconds(delay));
      lock.lock();
      continue;
    }
    if (ev.retryAt && !ev.startRunning) {
      ev.cv.wait_until(lock, stop, *ev.retryAt, [&] { return !ev.queue.empty(); });
    } else {
      ev.cv.wait(lock, stop, [&] { return !ev.queue.empty() || (ev.retryAt && !ev.startRunning); });
    }
  }
}

void MqttTransport::onConnect(std::stop_token stop) {
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  std::map<std::string, std::uint8_t> topics;
  {
    std::lock_guard lock(subMutex);
    topics = subs;
  }
  if (!topics.empty()) {
    try {
      std::vector<std::string> names;
      std::vector<int> qos;
      for (const auto& [topic, q] : topics) {
        names.push_back(topic);
        qos.push_back(q);
      }
      auto filters = mqtt::string_collection::create(std::move(names));
      if (!WaitToken(client->cli->subscribe(filters, qos), stop)) {
        return;
      }
    } catch (const mqtt::exception& e) {
      spdlog::error("Can't subscribe. Error :{}", e.what());
    }
  }
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(listenersMux);
    listeners = connectedListeners;
  }
  for (const auto& listener : listeners) {
    listener();
  }
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
}

Error MqttTransport::Subscribe(const std::string& topic) {
  if (topic.empty()) {
    return {};
  }
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  Error err;
  bool timedOut = false;
  {
    std::lock_guard lock(subMutex);
    if (!client->cli) {
      err = client->createErr;
    } else {
      try {
        if (client->cli->subscribe(topic, subQos)->wait_for(options.subscribeTimeout)) {
          subs[topic] = subQos;
        } else {
          timedOut = true;
        }
      } catch (const mqtt::exception& e) {
        err = Error(e.what());
        // Not connected right now: the next connection subscribes it with the others.
        if (e.get_return_code() == MQTTASYNC_DISCONNECTED) {
          subs[topic] = subQos;
        }
      }
    }
  }
  if (err) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", err.Text());
    return err;
  }
  if (timedOut) {
    spdlog::error("<MqttAd> Subscribe operation timed out");
    return Error("subscribe timed out");
  }
  return {};
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  std::lock_guard lock(channelRegMux);
  subChannels[name] = std::move(ch);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> ch,
                                              const std::string& topic, const std::string& service,
                                              const std::string& interface) {
  std::lock_guard lock(channelRegMux);
  subChannels[name] = std::move(ch);
  subFilters[name] = QuonFilter{topic, service, interface};
}

void MqttTransport::OnConnected(std::function<void()> listener) {
  std::lock_guard lock(listenersMux);
  connectedListeners.push_back(std::move(listener));
}

bool MqttTransport::IsConnected() const {
  return client->cli && client->cli->is_connected();
}

void MqttTransport::deliverInbound(std::stop_token stop) {
  while (std::optional<Inbound> in = events->inbound.Receive()) {
    if (stop.stop_requested()) {
      return;
    }
    onMessage(in->topic, in->payload, stop);
  }
}

void MqttTransport::onMessage(const std::string& topic, const std::string& payload,
                              std::stop_token stop) {
  try {
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", topic);
    auto [addr, addrErr] = NewAddressFromString(topic);
    if (addrErr) {
      spdlog::error("<MqttAd> Error processing address :{}", addrErr.Text());
      return;
    }
    // An unreadable payload is delivered with whatever fields could be read.
    auto [msg, ignored] = NewMessageFromBytes(payload);
    auto sharedAddr = std::make_shared<const Address>(std::move(addr));
    auto sharedMsg = std::make_shared<const QuonMessage>(std::move(msg));

    // The registry is copied so that no lock is held while a slow channel is waited for.
    struct Target {
      std::shared_ptr<MessageCh> ch;
      std::optional<QuonFilter> filter;
    };
    std::vector<Target> targets;
    {
      std::lock_guard lock(channelRegMux);
      for (const auto& [name, ch] : subChannels) {
        auto f = subFilters.find(name);
        targets.push_back(
            {ch, f == subFilters.end() ? std::nullopt : std::optional<QuonFilter>(f->second)});
      }
    }

    for (const Target& t : targets) {
      if (!t.ch || !isChannelInterested(t.filter ? &*t.filter : nullptr, topic, *sharedMsg)) {
        continue;
      }
      if (SendWithin(*t.ch, Message{topic, sharedAddr, sharedMsg}, receiveChTimeout, stop)) {
        continue;
      }
      if (stop.stop_requested()) {
        return;
      }
      spdlog::info("<MqttAd> Channel is not read for {}",
                   std::chrono::duration<double>(receiveChTimeout).count());
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  }
}

bool MqttTransport::isChannelInterested(const QuonFilter* filter, const std::string& topic,
                                        const QuonMessage& msg) {
  if (filter == nullptr) {
    return true;
  }
  try {
    return utils::RouteIncludesTopic(filter->Topic, topic) &&
           (filter->Service == "*" || filter->Service == msg.Service) &&
           (filter->Interface == "*" || filter->Interface == msg.Type);
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Filter CRASHED with error :{}", e.what());
    return false;
  }
}

Error MqttTransport::Publish(Address& addr, const QuonMessage& msg) {
  return PublishToTopic(addr.Serialize(), msg);
}

Error MqttTransport::PublishToTopic(const std::string& topic, const QuonMessage& msg) {
  auto [json, err] = msg.SerializeToJson();
  if (err) {
    return err;
  }
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  if (!client->cli) {
    return {};
  }
  try {
    // Fire and forget: the outcome of a publish is never reported to the caller.
    client->cli->publish(topic, json.data(), json.size(), pubQos, false);
  } catch (const mqtt::exception& e) {
    spdlog::debug("<MqttAd> Publish not handed to the client :{}", e.what());
  }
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
