/*
 * Turns a host name into numeric address texts through the system resolver, keeping its order, and
 * returns either a non-empty list or an error.
 */
#include "quonkit/internal/host_addresses.h"

#include <algorithm>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>

namespace quonkit::internal {

Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  // As the client library asks: any family, stream sockets, the resolver's own order.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return {{}, Error(::gai_strerror(rc))};
  }
  // Takes ownership only after the rc check, since a failed lookup yields no list to free.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST formats the address itself, with no reverse lookup.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) {
      out.emplace_back(text);
    }
  }
  // Reached when no entry could be formatted.
  if (out.empty()) {
    return {{}, Error("no address")};
  }
  return {std::move(out), {}};
}

}  // namespace quonkit::internal
