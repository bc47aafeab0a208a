/*
 * Two halves share this object. Subscribe and Resubscribe talk to the link and keep the record of
 * topics under subMutex, while the delivery thread takes payloads off the inbound queue, parses
 * each one once and offers it to the registered channels in turn. channelRegMux guards just the
 * channel and filter maps, so a Subscribe waiting for its answer does not lock out delivery. The
 * thread runs from construction until Stop, which must come before the link and the queue are
 * destroyed.
 */
#include "quonkit/internal/subscriptions.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "quonkit/utils/utils.h"

namespace quonkit::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Long waits on channels are cut into slices so that a stop request is seen promptly.
constexpr std::chrono::milliseconds kWaitSlice{100};

// Sends on a channel, giving up after `timeout`, when the channel is closed or on a stop.
bool SendWithin(MessageCh& ch, const Message& msg, std::chrono::milliseconds timeout,
                std::stop_token stop) {
  // The deadline is fixed once, so the slices add up to the timeout: 250 ms is spent as waits of
  // at most 100, 100 and about 50 ms. A timeout of zero returns false without trying to send.
  const auto deadline = Clock::now() + timeout;
  while (!ch.Closed() && !stop.stop_requested()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast cuts fractions off, so less than one millisecond left already counts as expired.
    if (left <= std::chrono::milliseconds::zero()) {
      return false;
    }
    if (ch.SendFor(msg, std::min(left, kWaitSlice))) {
      return true;
    }
  }
  return false;
}

}  // namespace

Subscriptions::Subscriptions(MqttLink& mqttLink, InboundQueue& inboundQueue,
                             std::uint8_t subscribeQos, std::chrono::milliseconds subTimeout,
                             std::chrono::milliseconds channelTimeout)
    : link(mqttLink),
      inbound(inboundQueue),
      subQos(subscribeQos),
      subscribeTimeout(subTimeout),
      receiveChTimeout(channelTimeout) {
  // Started last, in the body, because the thread uses the members initialised above at once.
  delivery = std::jthread([this](std::stop_token stop) { deliverInbound(stop); });
}

Subscriptions::~Subscriptions() {
  Stop();
}

void Subscriptions::Stop() {
  // The stop request comes before Close, so a message popped while the queue shuts down is
  // discarded and not delivered. Joining last means no delivery is running once this returns.
  delivery.request_stop();
  inbound.Close();
  if (delivery.joinable()) {
    delivery.join();
  }
}

Error Subscriptions::Subscribe(const std::string& topic) {
  if (topic.empty()) {
    return {};
  }
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  SubOutcome out;
  {
    // The deadline below is computed with the lock held, so time spent queueing behind another
    // Subscribe does not shorten this one. The topic is also recorded before the lock is released,
    // so a Resubscribe waiting here sees it in its copy.
    std::lock_guard lock(subMutex);
    out = link.SubscribeAndWait({topic}, subQos, Clock::now() + subscribeTimeout, {});
    switch (out.kind) {
      case SubOutcome::Kind::kGranted:
      // Not connected now, or no longer: the next connection subscribes it with the others.
      case SubOutcome::Kind::kNotConnected:
      case SubOutcome::Kind::kLost:
        subs[topic] = subQos;
        break;
      default:
        break;
    }
  }
  if (out.kind == SubOutcome::Kind::kTimedOut) {
    spdlog::error("<MqttAd> Subscribe operation timed out");
    return out.err;
  }
  if (out.err) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", out.err.Text());
  }
  return out.err;
}

void Subscriptions::Resubscribe(std::stop_token stop) {
  std::map<std::uint8_t, std::vector<std::string>> byQos;
  {
    std::lock_guard lock(subMutex);
    for (const auto& [topic, q] : subs) {
      byQos[q].push_back(topic);
    }
  }
  // Every topic is recorded at subQos, so this is one request.
  for (auto& [q, topics] : byQos) {
    // Runs without subMutex, on copies of the topics, so Subscribe is not blocked meanwhile. No
    // deadline is passed; the stop token is what lets Stop interrupt the wait.
    SubOutcome out = link.SubscribeAndWait(std::move(topics), q, std::nullopt, stop);
    if (out.kind == SubOutcome::Kind::kStopped) {
      return;
    }
    // Gone again already: the next connection subscribes them.
    if (out.kind == SubOutcome::Kind::kNotConnected || out.kind == SubOutcome::Kind::kLost) {
      spdlog::debug("<MqttAd> Resubscription abandoned :{}", out.err.Text());
      continue;
    }
    if (out.err) {
      spdlog::error("Can't subscribe. Error :{}", out.err.Text());
    }
  }
}

void Subscriptions::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  std::lock_guard lock(channelRegMux);
  subChannels[name] = std::move(ch);
}

void Subscriptions::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> ch, QuonFilter filter) {
  std::lock_guard lock(channelRegMux);
  subChannels[name] = std::move(ch);
  subFilters[name] = std::move(filter);
}

void Subscriptions::deliverInbound(std::stop_token stop) {
  while (std::optional<Inbound> in = inbound.Pop()) {
    if (stop.stop_requested()) {
      return;
    }
    onMessage(in->topic, in->payload, stop);
  }
}

void Subscriptions::onMessage(const std::string& topic, const std::string& payload,
                              std::stop_token stop) {
  // Runs on the delivery thread, where an escaping exception would end the whole process. Catching
  // it here costs the rest of this one message, and the loop goes on with the next.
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
      // Sharing ownership keeps the channel alive through the send even if a registration replaces
      // it in the map meanwhile. The filter is copied for the same reason.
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

    // Channels are served one after another in name order, each with its own full timeout: with 10
    // s, two full channels can hold up a third by 20 s.
    for (const Target& t : targets) {
      if (!t.ch || !isChannelInterested(t.filter ? &*t.filter : nullptr, topic, *sharedMsg)) {
        continue;
      }
      if (SendWithin(*t.ch, Message{topic, sharedAddr, sharedMsg}, receiveChTimeout, stop)) {
        continue;
      }
      // A false result can also mean a stop, which ends the fan-out. After a timeout or on a
      // closed channel, only that channel misses the message.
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

bool Subscriptions::isChannelInterested(const QuonFilter* filter, const std::string& topic,
                                        const QuonMessage& msg) {
  if (filter == nullptr) {
    return true;
  }
  try {
    // The star is special for Service and Interface only as the whole text: "a*" is compared
    // literally. In Topic, patterns are left to RouteIncludesTopic.
    return utils::RouteIncludesTopic(filter->Topic, topic) &&
           (filter->Service == "*" || filter->Service == msg.Service) &&
           (filter->Interface == "*" || filter->Interface == msg.Type);
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Filter CRASHED with error :{}", e.what());
    return false;
  }
}

}  // namespace quonkit::internal
