// The simulated speaker's push channel: a WebSocket server (subprotocol "gabbo") that greets
// every client with the speaker's banner and then sends whatever the simulator broadcasts, with
// faults for tests: dropped connections, a refused port, raw bytes, unanswered or late pongs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quonkit/error.h"

namespace vexo::tools {

// One upgrade request the server accepted.
struct SimPushHandshake {
  std::string path;
  std::vector<std::string> protocols;
  std::string userAgent;
};

// All methods are thread-safe.
class SimPushServer {
 public:
  // `banner` is the first text frame of every connection.
  explicit SimPushServer(std::string banner);
  // Closes every connection and the listening socket and joins the thread.
  ~SimPushServer();
  SimPushServer(const SimPushServer&) = delete;
  SimPushServer& operator=(const SimPushServer&) = delete;

  // Listens on address:port (0: a free port from the kernel) and serves on its own thread.
  [[nodiscard]] quonkit::Error Start(const std::string& address, int port);
  int Port() const;

  // Sends `text` as one text frame on every open connection.
  void Broadcast(const std::string& text);
  // Sends `bytes` as they are on every open connection.
  void SendRaw(const std::string& bytes);
  // Closes every connection without a close frame, as a speaker going into deep standby does.
  void DropAll();
  // While refusing, nothing listens on the port (connections are refused) and every open
  // connection is dropped; turning it off listens on the same port again.
  [[nodiscard]] quonkit::Error SetRefusing(bool refusing);
  bool Refusing() const;
  // Pings are answered after `pongDelay` (zero: at once) while `answerPings` holds.
  void SetPongs(bool answerPings, std::chrono::milliseconds pongDelay);

  // Connections past their handshake.
  int Connections() const;
  // Blocks until Connections() == n or `timeout` ran out; true on the first.
  [[nodiscard]] bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;
  // Every accepted upgrade request, oldest first.
  std::vector<SimPushHandshake> Handshakes() const;
  // Blocks until `n` upgrades were accepted in all, or `timeout` ran out.
  [[nodiscard]] bool WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const;
  int PingsReceived() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::tools
