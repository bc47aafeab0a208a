// Hears what mDNS responders multicast unasked: a speaker announcing itself when it comes up
// (at a new address, say), or answering another device's question. Its sockets are bound to the
// mDNS group itself, so it never takes a unicast answer meant for a browse of this host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "discovery/mdns/resolver.h"
#include "discovery/mdns/service_entry.h"
#include "quonkit/error.h"

namespace vexo::mdns {

namespace internal {
class MulticastSockets;
}

class Listener {
 public:
  // Runs on the listener's thread; must not block.
  using Handler = std::function<void(ServiceEntry)>;

  // Joins the group on the selected interfaces (IPv4 only unless the options ask for IPv6:
  // the adapter reaches speakers over IPv4, and IPv6 announcements repeat the same records) and
  // starts listening on a thread of its own. `handler` gets each instance of `service` in
  // `domain` (outer dots dropped) that one multicast response describes completely: a PTR with
  // a TTL above zero, its SRV and an address of the SRV's host. Records spread over several
  // packets are left to a browse. Errors like Resolver::Create.
  [[nodiscard]] static quonkit::Result<std::unique_ptr<Listener>> Create(
      std::string_view service, std::string_view domain, Handler handler,
      ResolverOptions options = {.interfaces = {}, .ipv4 = true, .ipv6 = false});

  // Stops listening and joins.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The interfaces listened on, "name/IPv4", for logs and tests.
  std::vector<std::string> Joined() const;

 private:
  Listener(std::unique_ptr<internal::MulticastSockets> sockets, std::string service,
           std::string domain, Handler handler);
  void Run(std::stop_token stop);

  std::unique_ptr<internal::MulticastSockets> sockets_;
  const std::string service_;
  const std::string domain_;
  // "_soundtouch": a packet without it is about something else.
  const std::string serviceLabel_;
  Handler handler_;
  std::jthread thread_;
};

}  // namespace vexo::mdns
