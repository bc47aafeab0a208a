// The mDNS/DNS-SD browser: joins the mDNS groups (224.0.0.251 and ff02::fb, port 5353) on the
// multicast interfaces and browses for a service type until a deadline, handing each instance
// found to a channel.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discovery/mdns/service_entry.h"
#include "quonkit/channel.h"
#include "quonkit/error.h"

namespace vexo::mdns {
namespace internal {
class MulticastSockets;
}

struct ResolverOptions {
  // Interface names to use; empty: every interface that is up and supports multicast.
  std::vector<std::string> interfaces;
  bool ipv4 = true;
  bool ipv6 = true;
};

class Resolver {
 public:
  using EntryChannel = quonkit::Channel<ServiceEntry>;

  // Opens the sockets and joins the mDNS groups on the selected interfaces. Errors when no
  // interface qualifies or no group can be joined on any of them.
  [[nodiscard]] static quonkit::Result<std::unique_ptr<Resolver>> Create(
      ResolverOptions options = {});

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  // Stops a browse still running: an entry in hand is dropped and its channel closed. Joins.
  ~Resolver();

  // Starts browsing for `service` in `domain` (outer dots dropped: "._soundtouch._tcp" and
  // ".local" ask for _soundtouch._tcp.local.) on a thread of this resolver and returns at once.
  // Each instance found is sent to `entries` at most once, when its TTL is above zero and it has
  // an address; the send blocks the browse until it is taken. At `deadline` the browse ends and
  // closes `entries`; an entry whose hand-over was already waiting is still delivered first.
  // Each question is first asked with the QU bit, so that responders answer at once even
  // records they have just multicast; entries go out in the order their answers completed.
  // Errors (and leaves `entries` alone) when the query cannot be built, or when this resolver
  // is still running an earlier browse. Failed sends are only logged at debug level.
  [[nodiscard]] quonkit::Error Browse(std::chrono::steady_clock::time_point deadline,
                                      std::string_view service, std::string_view domain,
                                      std::shared_ptr<EntryChannel> entries);

  // The interfaces on which a group was joined, "name/IPv4" and "name/IPv6", for logs and tests.
  std::vector<std::string> Joined() const;

 private:
  explicit Resolver(std::unique_ptr<internal::MulticastSockets> sockets);

  std::unique_ptr<internal::MulticastSockets> sockets_;
  std::shared_ptr<EntryChannel> entries_;
  std::atomic<bool> browsing_{false};
  std::jthread browse_;
};

}  // namespace vexo::mdns
