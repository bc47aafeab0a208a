// The simulated speaker's push channel: a WebSocket server (subprotocol "gabbo") that greets
// every client with the speaker's banner and then sends whatever the simulator broadcasts, with
// faults for tests: dropped connections (closed or reset), a refused port, raw bytes, unanswered
// or late pongs, a ping flood that never reads, output trickled a few bytes at a time, bytes
// sent to every new connection, and a move to another address.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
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

// Pings sent to every open connection, which is not read meanwhile: the client's pongs and
// frames pile up unread in its socket.
struct SimPingFlood {
  std::size_t payloadBytes = 16;  // 0..125
  // Between two pings; zero sends them as fast as the connection takes them.
  std::chrono::milliseconds interval{0};
};

// Every connection's output, the handshake answer included, goes out `bytes` at a time with
// `interval` between.
struct SimTrickle {
  std::size_t bytes = 1;
  std::chrono::milliseconds interval{100};
};

// All methods are thread-safe.
class SimPushServer {
 public:
  // Unsent bytes one connection may hold: a client that reads nothing while this much waits
  // is dropped (logged). Room for the largest message a test sends (16 MiB) twice over.
  static constexpr std::size_t kMaxOutBytes = 32 * 1024 * 1024;

  // `banner` is the first text frame of every connection.
  explicit SimPushServer(std::string banner);
  // Closes every connection and the listening socket and joins the thread.
  ~SimPushServer();
  SimPushServer(const SimPushServer&) = delete;
  SimPushServer& operator=(const SimPushServer&) = delete;

  // Listens on address:port (0: a free port from the kernel) and serves on its own thread.
  [[nodiscard]] quonkit::Error Start(const std::string& address, int port);
  int Port() const;
  std::string Address() const;

  // Sends `text` as one text frame on every open connection.
  void Broadcast(const std::string& text);
  // Sends `bytes` as they are on every open connection; with `closeAfter` each connection is
  // closed (no close frame) once they are out.
  void SendRaw(const std::string& bytes, bool closeAfter = false);
  // Sends `bytes` on every connection right after its banner from now on (empty: nothing),
  // closing it afterwards with `closeAfter`.
  void SetOnConnect(std::string bytes, bool closeAfter);
  // Closes every connection without a close frame, as a speaker going into deep standby does;
  // with `reset` the peer sees a reset (RST) instead of an orderly end.
  void DropAll(bool reset = false);
  // While refusing, nothing listens on the port (connections are refused) and every open
  // connection is dropped; turning it off listens on the same port again.
  [[nodiscard]] quonkit::Error SetRefusing(bool refusing);
  bool Refusing() const;
  // Pings are answered after `pongDelay` (zero: at once) while `answerPings` holds.
  void SetPongs(bool answerPings, std::chrono::milliseconds pongDelay);
  // Floods every open and every new connection (after its banner) while set.
  void SetPingFlood(std::optional<SimPingFlood> flood);
  // Paces every connection's output while set.
  void SetTrickle(std::optional<SimTrickle> trickle);

  // Moving to another address, in two steps so that two servers can swap addresses: Release
  // stops listening and drops every connection at once; Relisten listens on `address` with the
  // same port (an error while the address is still taken: call again). A refusing server only
  // takes the new address.
  void Release(const std::string& address);
  [[nodiscard]] quonkit::Error Relisten();

  // Connections past their handshake.
  int Connections() const;
  // Blocks until Connections() == n or `timeout` ran out; true on the first.
  [[nodiscard]] bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;
  // The accepted upgrade requests, oldest first; the last 1000.
  std::vector<SimPushHandshake> Handshakes() const;
  // Upgrade requests accepted in all.
  std::size_t HandshakeCount() const;
  // Blocks until `n` upgrades were accepted in all, or `timeout` ran out.
  [[nodiscard]] bool WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const;
  int PingsReceived() const;
  // Pings sent by the flood so far.
  long long PingsSent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::tools
