/*
 * Parses an address literal with inet_pton, first as IPv4 and then as IPv6, and fills the socket
 * address, its length and the host text together.
 */
#include "utils/ip_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vexo::utils {

std::optional<IpEndpoint> ParseIpEndpoint(std::string_view ip, std::uint16_t port) {
  IpEndpoint ep;
  const bool bracketed = ip.size() > 2 && ip.front() == '[' && ip.back() == ']';
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string bare(bracketed ? ip.substr(1, ip.size() - 2) : ip);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
      !bracketed && inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ep.len = sizeof(sockaddr_in);
    ep.host = bare;
    return ep;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) != 1) {
    return std::nullopt;
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  ep.len = sizeof(sockaddr_in6);
  // "fe80::1" and "[fe80::1]" both give "[fe80::1]".
  ep.host = "[" + bare + "]";
  return ep;
}

}  // namespace vexo::utils
