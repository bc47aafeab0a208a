#include "discovery/mdns/resolver.h"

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
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "discovery/mdns/browse_state.h"
#include "discovery/mdns/dns_message.h"

namespace vexo::mdns {
namespace {

constexpr std::uint16_t kPort = 5353;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";
// Keeps each query well inside one Ethernet frame.
constexpr std::size_t kQuestionsPerQuery = 16;
constexpr std::size_t kMaxPacket = 65536;
constexpr std::chrono::milliseconds kMaxWait = std::chrono::minutes(1);

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
  }
  return s;
}

struct Interface {
  std::string name;
  unsigned index = 0;
};

// The interfaces that are up and support multicast, once each, in the order getifaddrs lists
// them, restricted to `wanted` when it is not empty.
quonkit::Result<std::vector<Interface>> MulticastInterfaces(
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
    if (std::any_of(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; })) {
      continue;
    }
    const unsigned index = if_nametoindex(name.c_str());
    if (index != 0) {
      out.push_back({std::move(name), index});
    }
  }
  freeifaddrs(list);
  return {std::move(out), {}};
}

bool SetInt(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

struct Resolver::Socket {
  int fd = -1;
  int family = AF_INET;
  unsigned ifindex = 0;
  std::string label;  // "eth1/IPv4"
};

// The open sockets, one per interface and IP version, and the event that wakes a browse.
struct Resolver::Sockets {
  std::vector<Socket> all;
  int wake = -1;

  ~Sockets() {
    for (auto& s : all) {
      close(s.fd);
    }
    if (wake >= 0) {
      close(wake);
    }
  }

  // Every socket is bound to the mDNS port on the wildcard address and receives only the groups
  // it joined itself, so each one hears exactly its own interface.
  quonkit::Error Open(const Interface& itf, int family) {
    const bool v4 = family == AF_INET;
    const std::string label = itf.name + (v4 ? "/IPv4" : "/IPv6");
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      return quonkit::Error(label + ": " + Errno("socket"));
    }
    auto fail = [&](const char* what) {
      quonkit::Error err(label + ": " + Errno(what));
      close(fd);
      return err;
    };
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
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("bind");
      }
      ip_mreqn mreq{};
      inet_pton(AF_INET, kGroupV4, &mreq.imr_multiaddr);
      mreq.imr_ifindex = static_cast<int>(itf.index);
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        return fail("IP_ADD_MEMBERSHIP");
      }
      ip_mreqn out{};
      out.imr_ifindex = static_cast<int>(itf.index);
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
        return fail("IP_MULTICAST_IF");
      }
      const unsigned char ttl = 255;
      const unsigned char loop = 1;
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
          setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        return fail("IP_MULTICAST_TTL/LOOP");
      }
#ifdef IP_MULTICAST_ALL
      if (!SetInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0)) {
        return fail("IP_MULTICAST_ALL");
      }
#endif
    } else {
      if (!SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
        return fail("IPV6_V6ONLY");
      }
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(kPort);
      addr.sin6_addr = in6addr_any;
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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
    all.push_back({fd, family, itf.index, label});
    return {};
  }

  void SendToAll(const std::vector<std::uint8_t>& packet) const {
    for (const auto& s : all) {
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

  void SendQuestions(const std::vector<Question>& questions) const {
    for (std::size_t i = 0; i < questions.size(); i += kQuestionsPerQuery) {
      const std::size_t end = std::min(questions.size(), i + kQuestionsPerQuery);
      auto [packet, err] =
          BuildQuery(std::vector<Question>(questions.begin() + static_cast<std::ptrdiff_t>(i),
                                           questions.begin() + static_cast<std::ptrdiff_t>(end)));
      if (err) {
        spdlog::debug("mDNS query not built: {}", err.Text());
        continue;
      }
      SendToAll(packet);
    }
  }

  // Waits until a packet arrives, the wake event fires or `timeout` passes; then hands every
  // packet waiting on any socket to `onPacket`. Returns false when woken by the event.
  template <typename F>
  bool Receive(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& buf,
               F&& onPacket) const {
    std::vector<pollfd> fds;
    fds.reserve(all.size() + 1);
    fds.push_back({wake, POLLIN, 0});
    for (const auto& s : all) {
      fds.push_back({s.fd, POLLIN, 0});
    }
    const int n = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (n <= 0) {
      return true;
    }
    if (fds[0].revents != 0) {
      return false;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      for (;;) {
        buf.resize(kMaxPacket);
        const ssize_t got = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
          break;
        }
        if (static_cast<std::size_t>(got) > kMaxPacket) {
          continue;
        }
        buf.resize(static_cast<std::size_t>(got));
        onPacket(buf);
      }
    }
    return true;
  }
};

quonkit::Result<std::unique_ptr<Resolver>> Resolver::Create(ResolverOptions options) {
  auto [interfaces, err] = MulticastInterfaces(options.interfaces);
  if (err) {
    return {nullptr, err};
  }
  if (interfaces.empty()) {
    return {nullptr, quonkit::Error("no interface is up and supports multicast")};
  }
  auto sockets = std::make_unique<Sockets>();
  sockets->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sockets->wake < 0) {
    return {nullptr, quonkit::Error(Errno("eventfd"))};
  }
  std::string failures;
  for (const auto& itf : interfaces) {
    for (int family : {AF_INET, AF_INET6}) {
      if ((family == AF_INET && !options.ipv4) || (family == AF_INET6 && !options.ipv6)) {
        continue;
      }
      if (auto openErr = sockets->Open(itf, family)) {
        spdlog::debug("mDNS group not joined: {}", openErr.Text());
        failures += (failures.empty() ? "" : "; ") + openErr.Text();
      }
    }
  }
  if (sockets->all.empty()) {
    return {nullptr, quonkit::Error("could not join an mDNS group on any interface: " + failures)};
  }
  return {std::unique_ptr<Resolver>(new Resolver(std::move(sockets))), {}};
}

Resolver::Resolver(std::unique_ptr<Sockets> sockets) : sockets_(std::move(sockets)) {}

Resolver::~Resolver() {
  browse_.request_stop();
  const std::uint64_t one = 1;
  if (write(sockets_->wake, &one, sizeof one) < 0) {
    spdlog::debug("mDNS browse not woken: {}", std::strerror(errno));
  }
  if (entries_) {
    entries_->Close();
  }
  if (browse_.joinable()) {
    browse_.join();
  }
}

std::vector<std::string> Resolver::Joined() const {
  std::vector<std::string> out;
  for (const auto& s : sockets_->all) {
    out.push_back(s.label);
  }
  return out;
}

quonkit::Error Resolver::Browse(std::chrono::steady_clock::time_point deadline,
                                std::string_view service, std::string_view domain,
                                std::shared_ptr<EntryChannel> entries) {
  if (!entries) {
    return quonkit::Error("browse needs an entry channel");
  }
  auto state = std::make_unique<BrowseState>(std::string(Trim(service)), std::string(Trim(domain)));
  if (auto err = BuildQuery({{state->ServiceName(), kTypePTR}}).err) {
    return err;
  }
  if (browsing_.exchange(true)) {
    return quonkit::Error("a browse of this resolver is still running");
  }
  if (browse_.joinable()) {
    browse_.join();
  }
  // Forget a wake-up left over from an earlier browse.
  std::uint64_t drained = 0;
  while (read(sockets_->wake, &drained, sizeof drained) > 0) {
  }
  entries_ = entries;
  browse_ = std::jthread([this, deadline, state = std::move(state),
                          entries = std::move(entries)](std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> buf;
    bool woken = false;
    while (!stop.stop_requested() && !woken) {
      auto now = Clock::now();
      if (now >= deadline) {
        break;
      }
      // A hand-over blocks until the entry is taken, even past the deadline; no further entry
      // starts after it.
      bool ended = false;
      for (auto& entry : state->TakeReady(now)) {
        spdlog::debug("mDNS found {}", ToString(entry));
        if (!entries->Send(std::move(entry)) || Clock::now() >= deadline) {
          ended = true;
          break;
        }
      }
      if (ended) {
        break;
      }
      now = Clock::now();
      sockets_->SendQuestions(state->DueQuestions(now));
      now = Clock::now();
      const auto wake = std::min(deadline, state->NextWakeup());
      // The wake event ends the wait on stop, so a long wait costs nothing.
      const auto timeout =
          wake > now ? std::min<std::chrono::milliseconds>(
                           std::chrono::ceil<std::chrono::milliseconds>(wake - now), kMaxWait)
                     : std::chrono::milliseconds(0);
      woken = !sockets_->Receive(timeout, buf, [&](const std::vector<std::uint8_t>& packet) {
        auto [msg, err] = ParseMessage(packet);
        if (err) {
          spdlog::debug("mDNS packet dropped: {}", err.Text());
          return;
        }
        state->Add(msg, Clock::now());
      });
    }
    // Cleared first, so that whoever sees the channel closed may start the next browse.
    browsing_ = false;
    entries->Close();
  });
  return {};
}

}  // namespace vexo::mdns
