// The opening handshake of a WebSocket connection: the client's upgrade request and the server's
// answer, written and read by both sides. Shared by the speaker push client and the simulated
// speaker's push server. Reading is incremental: the caller passes everything received so far
// and learns whether the head is complete, and how many bytes it took (frames may follow in the
// same read).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quonkit/error.h"

namespace vexo::push {

// A head longer than this is not a handshake.
inline constexpr std::size_t kMaxHandshakeBytes = 8 * 1024;

enum class HeadState { kIncomplete, kComplete, kFailed };

struct ClientRequest {
  std::string host;  // the Host header: "192.168.1.20:8080", "[fe80::1]:8080"
  std::string path;  // "/"
  std::string protocol;
  std::string userAgent;
  std::string key;  // from NewClientKey
};

// The key a client sends: 16 random bytes in Base64.
std::string NewClientKey(const std::array<std::uint8_t, 16>& nonce);
// The Sec-WebSocket-Accept value that answers `key`.
std::string AcceptValue(std::string_view key);

std::string WriteClientRequest(const ClientRequest& request);

struct ServerAnswer {
  HeadState state = HeadState::kIncomplete;
  std::size_t headBytes = 0;  // kComplete: the length of the head, including its blank line
  int status = 0;             // the HTTP status, once the status line was read
  quonkit::Error err;         // kFailed: why
};

// Reads the server's answer to a request sent with `key` and `protocol`. It fails on a status
// other than 101 (with `status` set), a missing or wrong Upgrade, Connection or
// Sec-WebSocket-Accept header, a subprotocol other than `protocol`, any extension (none was
// offered), or a head over kMaxHandshakeBytes or not shaped like HTTP.
ServerAnswer ReadServerAnswer(std::string_view bytes, std::string_view key,
                              std::string_view protocol);

struct ClientHello {
  HeadState state = HeadState::kIncomplete;
  std::size_t headBytes = 0;
  std::string path;
  std::string key;
  std::vector<std::string> protocols;  // offered subprotocols, in order
  std::string userAgent;
  quonkit::Error err;
};

// Reads a client's upgrade request (server side). It fails unless the method is GET over
// HTTP/1.1 with Upgrade: websocket, a Connection header naming upgrade, version 13 and a key of
// 16 bytes in Base64.
ClientHello ReadClientRequest(std::string_view bytes);

// The 101 answer to a request with `key`, selecting `protocol` (none when empty).
std::string WriteServerAnswer(std::string_view key, std::string_view protocol);

}  // namespace vexo::push
