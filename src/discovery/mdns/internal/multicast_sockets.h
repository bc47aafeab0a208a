// The UDP sockets of the mDNS querier and listener: one per interface and IP version, each
// joined to the mDNS group (224.0.0.251 or ff02::fb, port 5353) on its own interface, plus an
// event that wakes a wait on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/mdns/dns_message.h"
#include "discovery/mdns/resolver.h"
#include "quonkit/error.h"

namespace vexo::mdns::internal {

// What the sockets are bound to. kWildcard receives multicast and the unicast answers to the
// QU questions a querier sends; kGroup receives only what is multicast to the group, so a
// listener never takes a unicast answer meant for a querier on the same host.
enum class Bind { kWildcard, kGroup };

class MulticastSockets {
 public:
  // Errors when no interface qualifies or no group can be joined on any of them.
  [[nodiscard]] static quonkit::Result<std::unique_ptr<MulticastSockets>> Open(
      const ResolverOptions& options, Bind bind);
  ~MulticastSockets();
  MulticastSockets(const MulticastSockets&) = delete;
  MulticastSockets& operator=(const MulticastSockets&) = delete;

  // Sends the questions to the group on every socket, several queries when they are many.
  // Failed sends are only logged at debug level.
  void SendQuestions(const std::vector<Question>& questions) const;

  // Waits until a packet arrives, Wake is called or `timeout` passes; then hands every packet
  // waiting on any socket to `onPacket`. `buf` is the receive buffer, kept between calls. False
  // when woken.
  bool Receive(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& buf,
               const std::function<void(const std::vector<std::uint8_t>&)>& onPacket) const;

  // Ends a Receive in progress, or the next one. Thread-safe.
  void Wake() const;
  // Forgets a Wake that no Receive has seen.
  void ClearWake() const;

  // "name/IPv4" and "name/IPv6" of each socket.
  std::vector<std::string> Labels() const;

 private:
  struct Socket {
    int fd = -1;
    int family = 0;
    unsigned ifindex = 0;
    std::string label;  // "eth1/IPv4"
  };
  struct Interface {
    std::string name;
    unsigned index = 0;
  };

  MulticastSockets() = default;
  static quonkit::Result<std::vector<Interface>> Interfaces(const std::vector<std::string>& wanted);
  quonkit::Error OpenOne(const Interface& itf, int family, Bind bind);
  void SendToAll(const std::vector<std::uint8_t>& packet) const;

  std::vector<Socket> all_;
  int wake_ = -1;
};

}  // namespace vexo::mdns::internal
