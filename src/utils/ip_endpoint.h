// An IP address literal as a socket address, for the connections to a speaker (HTTP and the push
// channel). Only literals are taken: a speaker is reached at the address it reported, never
// through a name lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace vexo::utils {

struct IpEndpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string host;  // as a URL or a Host header writes it: "10.0.0.5", "[fe80::1]"
};

// `ip`: IPv4, or IPv6 with or without brackets ("[10.0.0.5]" is not an address); nullopt for
// anything else.
[[nodiscard]] std::optional<IpEndpoint> ParseIpEndpoint(std::string_view ip, std::uint16_t port);

}  // namespace vexo::utils
