#include "discovery/mdns/internal/link_watch.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexo::mdns::internal {
namespace {

// Events come in bursts of a few (an interface going down takes its addresses and routes
// along); a burst larger than this is read on the next wake-up.
constexpr int kReadsPerDrain = 64;
// One read takes one datagram, which holds one or more whole messages of a few hundred bytes.
constexpr std::size_t kReadBytes = 8192;

}  // namespace

quonkit::Result<std::unique_ptr<LinkWatch>> LinkWatch::Open() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    return {nullptr, quonkit::Error(std::string("netlink socket: ") + std::strerror(errno))};
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    quonkit::Error err(std::string("netlink bind: ") + std::strerror(errno));
    close(fd);
    return {nullptr, err};
  }
  return {std::unique_ptr<LinkWatch>(new LinkWatch(fd)), {}};
}

LinkWatch::~LinkWatch() {
  close(fd_);
}

bool LinkWatch::Drain() const {
  std::array<char, kReadBytes> buf;
  bool any = false;
  for (int i = 0; i < kReadsPerDrain; ++i) {
    const ssize_t got = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got > 0) {
      any = true;
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // ENOBUFS: events were lost; what they said is read from the interfaces themselves.
    if (got < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    break;
  }
  return any;
}

}  // namespace vexo::mdns::internal
