// Where the MQTT broker is, from the configured broker URI: "tcp://HOST:PORT", "mqtt://HOST:PORT"
// or "HOST:PORT", the port 1883 when left out and an IPv6 address in brackets. The transport
// speaks plain MQTT only, so TLS and WebSocket URIs are refused with an error that says so
// rather than being connected to in the clear.
#pragma once

#include <string>

#include "quonkit/error.h"

namespace quonkit::internal {

struct BrokerEndpoint {
  // A host name or an IP address, without brackets.
  std::string host;
  int port = 1883;
};

// The endpoint of `uri`; an error naming what is wrong when the URI cannot be used. The error
// never repeats the URI itself.
[[nodiscard]] Result<BrokerEndpoint> ParseBrokerUri(const std::string& uri);

}  // namespace quonkit::internal
