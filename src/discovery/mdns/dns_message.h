// DNS messages as used by mDNS/DNS-SD: builds queries and parses responses into plain records.
// The parser takes bytes from anyone on the network, so every malformed packet (truncated,
// compression loops, bad lengths) comes back as an error, never a crash or an endless loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quonkit/error.h"

namespace vexo::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kClassIN = 1;

// Names are in text form: labels joined by '.', without a trailing dot, with '.' and '\' inside
// a label escaped by a '\' ("My\.Speaker._soundtouch._tcp.local").

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIN;
  // The mDNS "QU" bit: ask for a unicast answer.
  bool unicastResponse = false;
};

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  // The class without the mDNS cache-flush bit, which is kept apart in cacheFlush.
  std::uint16_t rrclass = 0;
  bool cacheFlush = false;
  std::uint32_t ttl = 0;
  // Decoded data, filled according to the type; other types keep only the fields above.
  std::string target;              // PTR: the name pointed to; SRV: the host name
  std::uint16_t priority = 0;      // SRV
  std::uint16_t weight = 0;        // SRV
  std::uint16_t port = 0;          // SRV
  std::vector<std::string> texts;  // TXT: the non-empty character strings, in order
  std::string address;             // A: dotted decimal; AAAA: RFC 5952 text
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool IsResponse() const { return (flags & 0x8000) != 0; }
};

// Builds an mDNS query (id 0, no flags) asking the given questions. Errors on a name that cannot
// be encoded: an empty label, a label over 63 bytes, a name over 255 bytes, a dangling escape.
[[nodiscard]] quonkit::Result<std::vector<std::uint8_t>> BuildQuery(
    const std::vector<Question>& questions);

// Parses a whole DNS message. Errors on anything malformed; records of unknown types are kept
// with their name, type, class and TTL only.
[[nodiscard]] quonkit::Result<DnsMessage> ParseMessage(const std::vector<std::uint8_t>& packet);

// Splits a text-form name into its labels, undoing the escapes.
[[nodiscard]] quonkit::Result<std::vector<std::string>> SplitName(std::string_view name);

// Joins labels into a text-form name, escaping '.' and '\'.
std::string JoinLabels(const std::vector<std::string>& labels);

// The name folded to ASCII lower case: DNS compares names without regard to case.
std::string NameKey(std::string_view name);

}  // namespace vexo::mdns
