// Lets the armhf adapter start under qemu-user 7.2, whose setsockopt() lacks some IP and IPv6
// multicast options (IP_MULTICAST_IF, IP_MULTICAST_ALL and their IPv6 twins answer
// ENOPROTOOPT). Preloaded only by bench/rss_lab.py --qemu: those options are taken as set, and
// the lab's multicast route already sends mDNS out of the right interface.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  static int (*real)(int, int, int, const void*, socklen_t);
  if (!real) {
    real = (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
  }
  int rc = real(fd, level, name, value, len);
  if (rc != 0 && errno == ENOPROTOOPT && (level == IPPROTO_IP || level == IPPROTO_IPV6)) {
    return 0;
  }
  return rc;
}
