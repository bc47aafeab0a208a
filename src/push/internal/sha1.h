// SHA-1 and Base64, the two encodings the WebSocket opening handshake is built from (the key the
// client sends and the accept value the server answers with). Not used for any security.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexo::push::internal {

using Sha1Digest = std::array<std::uint8_t, 20>;

// The SHA-1 digest of `data` (FIPS 180-4).
Sha1Digest Sha1(std::string_view data);

// Standard Base64 with padding (RFC 4648 section 4).
std::string Base64(std::span<const std::uint8_t> bytes);

}  // namespace vexo::push::internal
