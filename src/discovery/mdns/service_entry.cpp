/*
 * Formats a service entry as a single line for logging; doubled braces print as literal ones, and
 * an empty list shows as [].
 */
#include "discovery/mdns/service_entry.h"

#include <spdlog/fmt/fmt.h>

namespace vexo::mdns {

std::string ToString(const ServiceEntry& entry) {
  return fmt::format(
      "{{Instance:{} Service:{} Domain:{} HostName:{} Port:{} Text:[{}] TTL:{} AddrIPv4:[{}] "
      "AddrIPv6:[{}]}}",
      entry.instance, entry.service, entry.domain, entry.hostName, entry.port,
      fmt::join(entry.text, " "), entry.ttl, fmt::join(entry.addrIPv4, " "),
      fmt::join(entry.addrIPv6, " "));
}

}  // namespace vexo::mdns
