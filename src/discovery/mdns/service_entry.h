// One service instance found by an mDNS browse, as handed to the discovery collector: the
// instance's name, where it listens (host, port, addresses) and its TXT texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::mdns {

struct ServiceEntry {
  std::string instance;  // the instance label as announced, unescaped ("Kitchen")
  std::string service;   // "_soundtouch._tcp"
  std::string domain;    // "local"
  std::string hostName;  // the SRV target, fully qualified ("SoundTouch-Kitchen.local.")
  int port = 0;
  std::vector<std::string> text;      // TXT texts ("MAC=...", "MODEL=...")
  std::uint32_t ttl = 0;              // seconds, of the instance's PTR record
  std::vector<std::string> addrIPv4;  // dotted decimal, in the order received
  std::vector<std::string> addrIPv6;  // text form, in the order received

  friend bool operator==(const ServiceEntry&, const ServiceEntry&) = default;
};

// Every field with its name, for the log: {Instance:Kitchen Service:_soundtouch._tcp ...}.
std::string ToString(const ServiceEntry& entry);

}  // namespace vexo::mdns
