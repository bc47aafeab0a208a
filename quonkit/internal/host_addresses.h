// Every address a broker's host name resolves to, in the resolver's order. The client library
// connects only to the first address of a name, so the transport resolves the name itself and
// hands the library one numeric address at a time.
#pragma once

#include <string>
#include <vector>

#include "quonkit/error.h"

namespace quonkit::internal {

// The numeric addresses ("127.0.0.1", "::1") of `host` for a TCP connection, in the order
// getaddrinfo gives them, each once. An IP literal yields itself. Blocks for as long as the
// system resolver takes; an error with the resolver's reason when there is no address.
[[nodiscard]] Result<std::vector<std::string>> ResolveHost(const std::string& host);

}  // namespace quonkit::internal
