/*
 * Opens one non-blocking UDP socket per usable interface and IP version, sends mDNS queries
 * through them and collects what arrives. Open lists the interfaces and lets OpenOne set up each
 * socket, which enters the shared socket list only once fully configured; that list then drives
 * sending, receiving, labels and closing. Receive polls the sockets together with the wake event
 * and the caller's descriptors, then reads the ready sockets in rounds. A later listing can be
 * compared with the one kept from Open to see whether the sockets still fit the host.
 */
#include "discovery/mdns/internal/multicast_sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexo::mdns::internal {
namespace {

constexpr std::uint16_t kPort = 5353;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";
// Keeps each query well inside one Ethernet frame.
constexpr std::size_t kQuestionsPerQuery = 16;
// No UDP datagram is larger, since its length field has 16 bits.
constexpr std::size_t kMaxPacket = 65536;

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool SetInt(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

quonkit::Result<std::unique_ptr<MulticastSockets>> MulticastSockets::Open(
    const ResolverOptions& options, Bind bind) {
  // An empty list of wanted names means every interface that qualifies.
  auto [interfaces, err] = Interfaces(options.interfaces);
  if (err) {
    return {nullptr, err};
  }
  if (interfaces.empty()) {
    return {nullptr, quonkit::Error("no interface is up and supports multicast")};
  }
  std::unique_ptr<MulticastSockets> sockets(new MulticastSockets());
  if (sockets->wake_.Failed()) {
    return {nullptr, sockets->wake_.Failed()};
  }
  sockets->interfaces_ = interfaces;
  std::string failures;
  for (const auto& itf : interfaces) {
    for (int family : {AF_INET, AF_INET6}) {
      if ((family == AF_INET && !options.ipv4) || (family == AF_INET6 && !options.ipv6)) {
        continue;
      }
      // One failed pair does not stop the others: a host without IPv6 still gets its IPv4 sockets.
      // The collected texts reach the caller only when nothing could be opened.
      if (auto openErr = sockets->OpenOne(itf, family, bind)) {
        spdlog::debug("mDNS group not joined: {}", openErr.Text());
        failures += (failures.empty() ? "" : "; ") + openErr.Text();
      }
    }
  }
  if (sockets->all_.empty()) {
    return {nullptr, quonkit::Error("could not join an mDNS group on any interface: " + failures)};
  }
  return {std::move(sockets), {}};
}

MulticastSockets::~MulticastSockets() {
  for (auto& s : all_) {
    close(s.fd);
  }
}

// A failed listing counts as a change. The comparison goes position by position, so the same
// interfaces listed in another order count as a change too.
bool MulticastSockets::StillCurrent(const ResolverOptions& options) const {
  auto [now, err] = Interfaces(options.interfaces);
  if (err || now.size() != interfaces_.size()) {
    return false;
  }
  return std::equal(now.begin(), now.end(), interfaces_.begin(),
                    [](const Interface& a, const Interface& b) {
                      return a.name == b.name && a.index == b.index;
                    });
}

// The interfaces that are up and support multicast, once each, in the order getifaddrs lists
// them, restricted to `wanted` when it is not empty.
quonkit::Result<std::vector<MulticastSockets::Interface>> MulticastSockets::Interfaces(
    const std::vector<std::string>& wanted) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {{}, quonkit::Error(Errno("getifaddrs"))};
  }
  std::vector<Interface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || (a->ifa_flags & IFF_UP) == 0 ||
        (a->ifa_flags & IFF_MULTICAST) == 0) {
      continue;
    }
    std::string name = a->ifa_name;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
      continue;
    }
    // getifaddrs gives one entry per address, so an interface with an IPv4 and an IPv6 address
    // shows up several times.
    if (std::any_of(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; })) {
      continue;
    }
    const unsigned index = if_nametoindex(name.c_str());
    // Index 0 means the name no longer resolves, as when the interface vanished after the listing;
    // it is left out.
    if (index != 0) {
      out.push_back({std::move(name), index});
    }
  }
  freeifaddrs(list);
  return {std::move(out), {}};
}

// Every socket is bound to the mDNS port and receives only the groups it joined itself, so each
// one hears exactly its own interface.
quonkit::Error MulticastSockets::OpenOne(const Interface& itf, int family, Bind bind) {
  const bool v4 = family == AF_INET;
  const std::string label = itf.name + (v4 ? "/IPv4" : "/IPv6");
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return quonkit::Error(label + ": " + Errno("socket"));
  }
  // The error is built before the close, which may overwrite errno. Until the socket is in all_,
  // nothing else would close the descriptor, so each failure from here on returns through this.
  auto fail = [&](const char* what) {
    quonkit::Error err(label + ": " + Errno(what));
    close(fd);
    return err;
  };
  // Both options must be set before bind; they let this socket share port 5353 with other mDNS
  // programs and with the sockets of the other interfaces.
  if (!SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    return fail("SO_REUSEADDR");
  }
  if (!SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
    return fail("SO_REUSEPORT");
  }
  if (v4) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Bound to the group address, the kernel delivers only datagrams sent to that address; the
    // wildcard also lets unicast in.
    if (bind == Bind::kGroup) {
      inet_pton(AF_INET, kGroupV4, &addr.sin_addr);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return fail("bind");
    }
    ip_mreqn mreq{};
    inet_pton(AF_INET, kGroupV4, &mreq.imr_multiaddr);
    mreq.imr_ifindex = static_cast<int>(itf.index);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      return fail("IP_ADD_MEMBERSHIP");
    }
    // Joining governs reception only. Without this option the routing table would choose the
    // interface that outgoing multicast leaves by.
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(itf.index);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
      return fail("IP_MULTICAST_IF");
    }
    // mDNS packets are sent with TTL 255. Loopback stays on so that other mDNS programs on this
    // host hear the queries as well.
    const unsigned char ttl = 255;
    const unsigned char loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
      return fail("IP_MULTICAST_TTL/LOOP");
    }
#ifdef IP_MULTICAST_ALL
    // Linux by default hands a wildcard-bound socket the multicast of groups joined by any socket
    // on the host; off, only its own membership counts.
    if (!SetInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0)) {
      return fail("IP_MULTICAST_ALL");
    }
#endif
  } else {
    // Set before bind, so that the IPv6 wildcard does not cover IPv4 as well, which has sockets of
    // its own.
    if (!SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
      return fail("IPV6_V6ONLY");
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(kPort);
    addr.sin6_addr = in6addr_any;
    if (bind == Bind::kGroup) {
      inet_pton(AF_INET6, kGroupV6, &addr.sin6_addr);
      // ff02:: addresses are link-local, so the address alone does not say which link is meant.
      addr.sin6_scope_id = itf.index;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return fail("bind");
    }
    ipv6_mreq mreq{};
    inet_pton(AF_INET6, kGroupV6, &mreq.ipv6mr_multiaddr);
    mreq.ipv6mr_interface = itf.index;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0) {
      return fail("IPV6_JOIN_GROUP");
    }
    if (!SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(itf.index))) {
      return fail("IPV6_MULTICAST_IF");
    }
    if (!SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255) ||
        !SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1)) {
      return fail("IPV6_MULTICAST_HOPS/LOOP");
    }
#ifdef IPV6_MULTICAST_ALL
    if (!SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0)) {
      return fail("IPV6_MULTICAST_ALL");
    }
#endif
  }
  // From here the destructor closes the descriptor.
  all_.push_back({fd, family, itf.index, label});
  return {};
}

// A failed send is logged and the loop goes on, so one dead interface does not silence the rest.
void MulticastSockets::SendToAll(const std::vector<std::uint8_t>& packet) const {
  for (const auto& s : all_) {
    ssize_t n = -1;
    if (s.family == AF_INET) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      inet_pton(AF_INET, kGroupV4, &to.sin_addr);
      n = sendto(s.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kPort);
      to.sin6_scope_id = s.ifindex;
      inet_pton(AF_INET6, kGroupV6, &to.sin6_addr);
      n = sendto(s.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }
    if (n < 0) {
      spdlog::debug("mDNS query not sent on {}: {}", s.label, std::strerror(errno));
    }
  }
}

void MulticastSockets::SendQuestions(const std::vector<Question>& questions) const {
  // 40 questions go out as three queries, holding questions 0 to 15, 16 to 31 and 32 to 39.
  for (std::size_t i = 0; i < questions.size(); i += kQuestionsPerQuery) {
    const std::size_t end = std::min(questions.size(), i + kQuestionsPerQuery);
    auto [packet, err] =
        BuildQuery(std::vector<Question>(questions.begin() + static_cast<std::ptrdiff_t>(i),
                                         questions.begin() + static_cast<std::ptrdiff_t>(end)));
    // A name that cannot be encoded costs the whole group of up to 16 it is in; the other groups
    // are still sent.
    if (err) {
      spdlog::debug("mDNS query not built: {}", err.Text());
      continue;
    }
    SendToAll(packet);
  }
}

MulticastSockets::Received MulticastSockets::Receive(
    std::chrono::milliseconds timeout, std::vector<std::uint8_t>& buf,
    const std::function<void(const std::vector<std::uint8_t>&)>& onPacket,
    std::span<const int> alsoWait) const {
  std::vector<pollfd> fds;
  fds.reserve(1 + alsoWait.size() + all_.size());
  // The order matters below: the wake event at 0, then alsoWait, then the sockets from `first` on.
  // With two descriptors in alsoWait, `first` is 3 and fds[3] belongs to all_[0]. poll skips
  // negative descriptors, so an entry of -1 is never reported ready.
  fds.push_back({wake_.Fd(), POLLIN, 0});
  for (int fd : alsoWait) {
    fds.push_back({fd, POLLIN, 0});
  }
  const std::size_t first = fds.size();
  for (const auto& s : all_) {
    fds.push_back({s.fd, POLLIN, 0});
  }
  Received out;
  const int n = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  // A timeout and a failed or interrupted poll both give the empty result.
  if (n <= 0) {
    return out;
  }
  // The event is only looked at, not cleared: until ClearWake, each further Receive returns
  // without waiting.
  out.woken = fds[0].revents != 0;
  for (std::size_t i = 1; i < first; ++i) {
    if (fds[i].revents != 0) {
      out.alsoReady |= 1u << (i - 1);
    }
  }
  // Sized once: growing it back after each packet would clear 64 KiB every time.
  if (buf.size() < kMaxPacket) {
    buf.resize(kMaxPacket);
  }
  auto fail = [&out](const Socket& s, int code) {
    // Later failures are dropped, so the text names the first socket that failed.
    if (out.failure.empty()) {
      out.failure = s.label + ": " + std::strerror(code);
    }
  };
  // The sockets that may hold packets; one packet from each in turn, so that a flood on one
  // interface does not starve the others.
  std::vector<const Socket*> ready;
  for (std::size_t i = first; i < fds.size(); ++i) {
    const Socket& s = all_[i - first];
    if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
      // Reading the pending error clears it; left alone, it would end every poll at once.
      int code = 0;
      socklen_t len = sizeof code;
      if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) {
        code = errno;
      }
      // EIO stands in when no error is pending, so the failure is reported even then.
      fail(s, code != 0 ? code : EIO);
    }
    if ((fds[i].revents & POLLIN) != 0) {
      ready.push_back(&s);
    }
  }
  std::vector<std::uint8_t> packet;
  int taken = 0;
  while (!ready.empty() && taken < kPacketsPerWake) {
    for (auto it = ready.begin(); it != ready.end() && taken < kPacketsPerWake;) {
      // MSG_TRUNC makes recv return the datagram's real length even if it exceeds the buffer,
      // which is how an oversized one is noticed below.
      const ssize_t got = recv((*it)->fd, buf.data(), kMaxPacket, MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0) {
        if (errno == EINTR) {
          // The iterator stays put, so the same socket is read again, and nothing is counted.
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          fail(**it, errno);
        }
        // Drained or failed, the socket leaves the rounds; erase already yields the next one.
        it = ready.erase(it);
        continue;
      }
      // Counted before the size check, so discarded packets use up the limit too. With two flooded
      // sockets and a limit of 64, each gets 32 reads.
      ++taken;
      ++it;
      if (static_cast<std::size_t>(got) > kMaxPacket) {
        continue;
      }
      // The copy has the packet's exact length and is overwritten by the next one, so onPacket
      // must not keep a reference to it.
      packet.assign(buf.begin(), buf.begin() + got);
      onPacket(packet);
    }
  }
  return out;
}

void MulticastSockets::Wake() const {
  wake_.Set();
}

void MulticastSockets::ClearWake() const {
  wake_.Clear();
}

// In the order the sockets were opened; an interface joined for both IP versions appears twice.
std::vector<std::string> MulticastSockets::Labels() const {
  std::vector<std::string> out;
  for (const auto& s : all_) {
    out.push_back(s.label);
  }
  return out;
}

}  // namespace vexo::mdns::internal
