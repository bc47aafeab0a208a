// The framing layer of a WebSocket connection: writes frames, and reads one direction's byte
// stream back into whole messages and control frames while checking every rule the peer can
// break (reserved bits, opcodes, masking, control-frame limits, fragment order, a size bound,
// UTF-8 in text). Shared by the speaker push client and the simulated speaker's push server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonkit/error.h"

namespace vexo::push {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes this code sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

using MaskKey = std::array<std::uint8_t, 4>;

// The default bound on a message: a speaker's largest (a full preset list) is a few KiB, the
// largest captured one under 1 KiB.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// One final (unfragmented) frame carrying `payload`. A client's frames must be masked, a
// server's must not: pass `mask` exactly when writing as a client.
std::string EncodeFrame(Opcode opcode, std::string_view payload,
                        std::optional<MaskKey> mask = std::nullopt);

// The payload of a close frame: the code in network order, then the reason.
std::string ClosePayload(std::uint16_t code, std::string_view reason = {});

// A whole message or a control frame, as read from the stream.
struct FrameEvent {
  Opcode opcode = Opcode::kText;  // kText, kBinary, kClose, kPing or kPong
  std::string payload;            // a close frame's reason without its code
  std::uint16_t closeCode = 0;    // kClose: the code, 0 when the frame carried none
};

struct FrameReaderOptions {
  // True on the server side: the client must mask every frame. False on the client side: the
  // server must not mask any.
  bool peerMasks = false;
  // Bound on a message's payload, all of its fragments together.
  std::size_t maxMessageBytes = kMaxMessageBytes;
};

// Not thread-safe; one reader per connection and direction.
class FrameReader {
 public:
  explicit FrameReader(FrameReaderOptions options = {});

  // Takes the next bytes of the stream and appends each message and control frame completed by
  // them to `out`, in stream order. Returns an error when the stream breaks a rule; the reader
  // is then failed for good (later calls return the same error and read nothing), and
  // FaultCloseCode() names the close code to send. Events completed before the fault are still
  // appended. Bytes after a close frame are ignored. A message over the bound fails as soon as
  // its frame header announces it, before its payload arrives.
  [[nodiscard]] quonkit::Error Read(std::string_view bytes, std::vector<FrameEvent>& out);

  // The close code that fits the fault: 1009 for a message over the bound, 1007 for text that
  // is not UTF-8, 1002 for any other broken rule; 0 while the reader is sound.
  std::uint16_t FaultCloseCode() const { return faultCode_; }

  // Bytes held for frames and messages not yet complete.
  std::size_t Buffered() const { return buf_.size() - pos_ + message_.size(); }
  // The memory those buffers hold: at most about twice the bound and one read.
  std::size_t Capacity() const { return buf_.capacity() + message_.capacity(); }

 private:
  // Reads one frame from buf_ at pos_. Returns false when more bytes are needed.
  bool ReadFrame(std::vector<FrameEvent>& out);
  void Fail(std::uint16_t code, std::string text);

  FrameReaderOptions options_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool inMessage_ = false;
  Opcode messageOpcode_ = Opcode::kText;
  std::string message_;
  bool closed_ = false;
  std::uint16_t faultCode_ = 0;
  quonkit::Error fault_;
};

// True when `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace vexo::push
