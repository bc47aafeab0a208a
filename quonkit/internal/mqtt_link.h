// The one connection to the broker and the thread that drives it. The network thread alone
// connects (every address of the broker's name in turn), reconnects on the reconnect policy,
// reads and writes; the client library's callbacks run on it and only record or queue, so it
// never waits on the rest of the program. Connection events reach the owner in order on an
// event thread of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quonkit/error.h"
#include "quonkit/internal/inbound_queue.h"
#include "quonkit/internal/reconnect_policy.h"

namespace quonkit::internal {

struct LinkSettings {
  std::string brokerUri;
  // Empty: the broker assigns one.
  std::string clientId;
  // MQTT 3.1.1 has no password without a user name.
  std::string user;
  std::string password;
  bool cleanSession = true;
  // The client library takes no less than 5 s.
  std::chrono::seconds keepAlive{30};
  ReconnectDelays delays;
};

// What became of one SUBSCRIBE.
struct SubOutcome {
  enum class Kind { kGranted, kRefused, kNotConnected, kLost, kTimedOut, kStopped, kFailed };
  Kind kind = Kind::kFailed;
  Error err;
};

class MqttLink {
 public:
  // Run on the event thread, one at a time, in the order the connection changed.
  struct Handlers {
    // After every successful connection; `stop` is requested when the link stops.
    std::function<void(std::stop_token stop)> connected;
    // After a connection was lost, with the cause.
    std::function<void(const std::string& cause)> lost;
  };

  // Creates the client (TCP_NODELAY, state in memory) and starts the threads, but does not
  // connect. Inbound messages of at most kMaxPayloadBytes go to `inbound`, which must outlive
  // the link's threads (Stop).
  MqttLink(LinkSettings settings, InboundQueue& inbound, Handlers handlers);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Set when the URI cannot be used or the client could not be made; nothing then connects.
  const Error& Unusable() const;

  // One connection attempt made for Start; blocks until its outcome. A stop request withdraws
  // it at once ("connection attempts stopped"). No error when already connected.
  [[nodiscard]] Error Attempt(std::stop_token stop);
  // Start gave up: from now on the link keeps trying in the background, on the policy.
  void StartGaveUp();
  bool IsConnected() const;

  // Queues one PUBLISH; dropped (with a debug line) while not connected. Never blocks on the
  // network. Any thread.
  void Publish(const std::string& topic, const std::string& payload, std::uint8_t qos);
  // One SUBSCRIBE for `topics` at `qos`, and the broker's answer: waited for until `deadline`,
  // without limit when there is none, and never past a lost connection, `stop` or Stop.
  SubOutcome SubscribeAndWait(std::vector<std::string> topics, std::uint8_t qos,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              std::stop_token stop);

  // Ends the event thread (waiting for a handler under way) and the network thread, which
  // disconnects cleanly. Idempotent; not from a handler.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
  std::once_flag stopped;
  std::jthread network;
  std::jthread events;
};

}  // namespace quonkit::internal
