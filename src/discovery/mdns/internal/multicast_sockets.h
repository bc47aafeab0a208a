// The UDP sockets of the mDNS querier and listener: one per interface and IP version, each
// joined to the mDNS group (224.0.0.251 or ff02::fb, port 5353) on its own interface, plus an
// event that wakes a wait on them. A wait takes a bounded number of packets, so that a flood
// cannot keep its caller from its stop request and deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "discovery/mdns/dns_message.h"
#include "discovery/mdns/internal/wake_event.h"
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

  // At most this many packets are taken per Receive: a busy network (or a hostile host sending
  // as fast as it can) cannot hold a browse past its deadline or a stop, which are looked at
  // between two Receives. A real network sends a few packets a second.
  static constexpr int kPacketsPerWake = 64;

  struct Received {
    // Wake was called.
    bool woken = false;
    // Bit i is set when alsoWait[i] became readable.
    std::uint32_t alsoReady = 0;
    // A socket reported an error (as when its interface went away): "eth1/IPv4: No such
    // device"; the first of them. The other sockets' packets are still taken.
    std::string failure;
  };

  // Waits until a packet arrives, Wake is called, one of `alsoWait` (at most 32) becomes
  // readable or `timeout` passes; then hands at most kPacketsPerWake waiting packets to
  // `onPacket`, taking one from each socket that has some in turn. `buf` is the receive buffer,
  // kept between calls. Packets are taken even when woken or failed.
  Received Receive(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& buf,
                   const std::function<void(const std::vector<std::uint8_t>&)>& onPacket,
                   std::span<const int> alsoWait = {}) const;

  // Whether the interfaces Open would pick now are those these sockets were opened on (by name
  // and index): false once one went away, was made anew or a new one came up.
  bool StillCurrent(const ResolverOptions& options) const;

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

  // What Open picked, whether or not a group could be joined on each.
  std::vector<Interface> interfaces_;
  std::vector<Socket> all_;
  WakeEvent wake_;
};

}  // namespace vexo::mdns::internal
