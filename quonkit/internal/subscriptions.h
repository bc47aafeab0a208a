// The transport's subscriptions and its fan-out: the topics subscribed (and subscribed again on
// every connection, since with a clean session the broker forgets them), the channels
// registered with their filters, and the delivery thread that turns each inbound message into
// a Message and hands it to every channel whose filter accepts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "quonkit/error.h"
#include "quonkit/internal/inbound_queue.h"
#include "quonkit/internal/mqtt_link.h"
#include "quonkit/mqtt_message.h"

namespace quonkit::internal {

class Subscriptions {
 public:
  // Starts the delivery thread, which takes messages off `inbound`. `link` and `inbound` must
  // outlive it (Stop).
  Subscriptions(MqttLink& link, InboundQueue& inbound, std::uint8_t subQos,
                std::chrono::milliseconds subscribeTimeout,
                std::chrono::milliseconds receiveChTimeout);
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // As MqttTransport::Subscribe.
  [[nodiscard]] Error Subscribe(const std::string& topic);
  // Every recorded topic again in one request, after a (re)connection; failures are logged.
  void Resubscribe(std::stop_token stop);

  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                 QuonFilter filter);

  // Closes the inbound queue and ends the delivery thread (a wait for a slow channel ends at
  // once). Idempotent.
  void Stop();

 private:
  void deliverInbound(std::stop_token stop);
  void onMessage(const std::string& topic, const std::string& payload, std::stop_token stop);
  bool isChannelInterested(const QuonFilter* filter, const std::string& topic,
                           const QuonMessage& msg);

  MqttLink& link;
  InboundQueue& inbound;
  std::uint8_t subQos;
  std::chrono::milliseconds subscribeTimeout;
  std::chrono::milliseconds receiveChTimeout;
  // Held for the whole of one Subscribe, so subscriptions are made one at a time.
  std::mutex subMutex;
  std::map<std::string, std::uint8_t> subs;
  std::mutex channelRegMux;
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels;
  std::map<std::string, QuonFilter> subFilters;
  std::jthread delivery;
};

}  // namespace quonkit::internal
