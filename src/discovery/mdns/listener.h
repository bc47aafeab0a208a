// Hears what mDNS responders multicast unasked: a speaker announcing itself when it comes up
// (at a new address, say), or answering another device's question. Its sockets are bound to the
// mDNS group itself, so it never takes a unicast answer meant for a browse of this host. It
// keeps listening across changes of the network: sockets that cannot be opened (no multicast
// interface yet) or whose interface went away, was made anew or failed are opened again, on the
// schedule of ReopenSchedule.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discovery/mdns/reopen_schedule.h"
#include "discovery/mdns/resolver.h"
#include "discovery/mdns/service_entry.h"
#include "quonkit/error.h"

namespace vexo::mdns {

namespace internal {
class LinkWatch;
class MulticastSockets;
class WakeEvent;
}  // namespace internal

struct ListenerTiming {
  ReopenOptions reopen{};
  // How often the interfaces are compared with those listened on even without a link event
  // (the kernel may drop events when they come in a burst).
  std::chrono::milliseconds recheck = std::chrono::seconds(30);
};

class Listener {
 public:
  // Runs on the listener's thread; must not block.
  using Handler = std::function<void(ServiceEntry)>;

  // Starts listening on a thread of its own, on the selected interfaces (IPv4 only unless the
  // options ask for IPv6: the adapter reaches speakers over IPv4, and IPv6 announcements repeat
  // the same records). The sockets are opened once before it returns, so Joined() tells at once
  // whether that worked; when it did not (logged), they are opened again later. `handler` gets
  // each instance of `service` in `domain` (outer dots dropped) that one multicast response
  // describes completely: a PTR with a TTL above zero, its SRV and an address of the SRV's
  // host. Records spread over several packets are left to a browse. Errors only when `service`
  // and `domain` make no name that can be asked for, or the thread's wake-up cannot be made.
  [[nodiscard]] static quonkit::Result<std::unique_ptr<Listener>> Create(
      std::string_view service, std::string_view domain, Handler handler,
      ResolverOptions options = {.interfaces = {}, .ipv4 = true, .ipv6 = false},
      ListenerTiming timing = {});

  // Stops listening and joins.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The interfaces listened on now, "name/IPv4", for logs and tests; empty while the sockets
  // are closed. Thread-safe.
  std::vector<std::string> Joined() const;

 private:
  Listener(std::string service, std::string domain, Handler handler, ResolverOptions options,
           ListenerTiming timing, std::unique_ptr<internal::WakeEvent> wake);
  void Run(std::stop_token stop);
  // One attempt to open the sockets; fed to the schedule.
  void Open();
  // Gives the sockets up for `why` (logged once per loss).
  void Lose(const std::string& why);
  // Waits without sockets for the next attempt, a link event or the end.
  void WaitClosed(std::stop_token stop);
  void OnPacket(const std::vector<std::uint8_t>& packet);

  const std::string service_;
  const std::string domain_;
  // "_soundtouch": a packet without it is about something else.
  const std::string serviceLabel_;
  Handler handler_;
  const ResolverOptions options_;
  const ListenerTiming timing_;
  const std::unique_ptr<internal::WakeEvent> wake_;
  // Null when the kernel's link events cannot be had: then only the periodic recheck notices.
  std::unique_ptr<internal::LinkWatch> links_;
  // The listener's thread's own, apart from construction (before the thread starts).
  ReopenSchedule schedule_;
  std::unique_ptr<internal::MulticastSockets> sockets_;
  // An attempt failed since the last success: later failures are logged at debug level only.
  bool failing_ = false;
  mutable std::mutex joinedMu_;
  std::vector<std::string> joined_;
  std::jthread thread_;
};

}  // namespace vexo::mdns
