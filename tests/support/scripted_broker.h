// A scripted MQTT 3.1.1 broker for the answers a real Mosquitto never gives: it refuses chosen
// subscriptions (granted QoS 0x80) or never answers them, and drops its client on request.
// It serves one client at a time on a loopback port, accepts every CONNECT, answers PINGREQ
// and QoS 1 PUBLISH, and records the topic filters of every SUBSCRIBE per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedBroker {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  ScriptedBroker();
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  std::string Uri() const;

  // From now on, a SUBSCRIBE naming `topic` gets 0x80 for it.
  void Refuse(const std::string& topic);
  // From now on, a SUBSCRIBE naming `topic` is never answered.
  void Hold(const std::string& topic);
  // Closes the client's connection, as a broker going away would.
  void DropClient();

  // Waits until `count` clients have connected in all; false after `timeout`.
  bool WaitForConnections(int count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until connection `index` (0 = the first) has sent `count` SUBSCRIBE packets; false
  // after `timeout`.
  bool WaitForSubscribes(int index, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The topic filters of each SUBSCRIBE of connection `index`, in order.
  std::vector<std::vector<std::string>> Subscribes(int index) const;

 private:
  void Serve(std::stop_token stop);
  // Handles the complete packets at the start of `buf`; false when the client must go.
  bool HandlePackets(int fd, std::string& buf);

  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::set<std::string> refused_;
  std::set<std::string> held_;
  bool dropRequested_ = false;
  // Per connection, the topic lists of its SUBSCRIBE packets.
  std::vector<std::vector<std::vector<std::string>>> subscribes_;
  std::jthread server_;
};

}  // namespace testsupport
