/*
 * Puts test set-ups in place with plain Linux calls: a hosts file that this thread alone resolves
 * through, and a TCP port where connection attempts hang. Both constructors go step by step and
 * return at the first failure, leaving the object partly built. The fields filled so far then tell
 * the destructor what to undo, so a failed object can be destroyed like a good one. Callers ask
 * Ok() before relying on either.
 */
#include "tests/support/private_hosts.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Reads errno, so call it straight after the failed call, before another one can overwrite it.
std::string ErrnoText(const std::string& what) {
  return what + ": " + std::generic_category().message(errno);
}

}  // namespace

PrivateHosts::PrivateHosts(const std::string& contents) {
  char name[] = "/tmp/vexo-hosts-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    error_ = ErrnoText("mkstemp");
    return;
  }
  ::close(fd);
  // Set only once mkstemp has created the file, so the destructor has no name to unlink if that
  // failed.
  file_ = name;
  {
    std::ofstream out(file_, std::ios::trunc);
    out << contents;
  }
  ::chmod(file_.c_str(), 0644);
  // A mount namespace is per thread: the threads this one starts later inherit it.
  if (::unshare(CLONE_NEWNS) != 0) {
    error_ = ErrnoText("unshare(CLONE_NEWNS)");
    return;
  }
  // Nothing mounted here may reach the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = ErrnoText("mount --make-rprivate /");
    return;
  }
  if (::mount(file_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    error_ = ErrnoText("mount --bind " + file_ + " /etc/hosts");
    return;
  }
  mounted_ = true;
}

// Unmounting acts on the namespace of the calling thread, so destroy the object on the thread that
// built it.
PrivateHosts::~PrivateHosts() {
  if (mounted_) {
    ::umount2("/etc/hosts", MNT_DETACH);
  }
  if (!file_.empty()) {
    ::unlink(file_.c_str());
  }
}

SilentListener::SilentListener(const std::string& address, int port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Text that is neither an IPv4 nor an IPv6 address leaves ok_ false and no socket open.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    return;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  listener_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, addr, len) != 0 || ::listen(listener_, 0) != 0) {
    return;
  }
  // Connections that are never accepted fill the queue. Then a further SYN must go
  // unanswered: checked with a probe.
  for (int& f : fillers_) {
    // Non-blocking, because a filler that finds the queue full would otherwise hang here.
    f = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(f, addr, len);
  }
  const int probe = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const bool started = ::connect(probe, addr, len) != 0 && errno == EINPROGRESS;
  pollfd p{probe, POLLOUT, 0};
  // A connected or refused probe would make poll return 1; 0 after 300 ms means the SYN got no
  // answer.
  ok_ = started && ::poll(&p, 1, 300) == 0;
  ::close(probe);
}

SilentListener::~SilentListener() {
  for (int f : fillers_) {
    if (f >= 0) {
      ::close(f);
    }
  }
  if (listener_ >= 0) {
    ::close(listener_);
  }
}

}  // namespace testsupport
