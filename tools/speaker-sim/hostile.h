// What a hostile speaker sends on its push channel: frames that break the WebSocket rules
// (reserved opcodes and bits, masking, lengths, fragmenting), messages over any sane size, text
// that is not UTF-8, XML that does not parse or is built to hurt a parser, and floods. Pure
// byte builders; the push server decides when and to whom they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "push/frame.h"
#include "quonkit/error.h"

namespace vexo::tools::hostile {

// One frame with every header field chosen, whether the rules allow it or not.
struct RawFrame {
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, 0..7
  std::uint8_t opcode = 0x1;
  std::string payload;
  std::optional<push::MaskKey> mask{};  // a server must never mask
  // The payload length the header announces; the payload's own when unset.
  std::optional<std::uint64_t> announcedLength{};
};
std::string Encode(const RawFrame& frame);

// A frame that breaks one rule of the protocol, by name: "bad_opcode" (reserved opcode 0x3),
// "reserved_bits" (RSV1 on a text frame), "masked" (a masked server frame), "truncated" (a
// header that announces 1000 payload bytes, then 10), "long_control" (a ping of 126 bytes),
// "fragmented_control" (a ping without FIN), "stray_continuation" (a continuation with no
// message begun), "interleaved_text" (a new text frame inside an unfinished message),
// "huge_length" (a 64-bit length with its top bit set). An error names the known ones.
[[nodiscard]] quonkit::Result<std::string> MalformedFrame(std::string_view name);

// A well-formed <updates> document of exactly `bytes` bytes (at least 64) padded inside an
// update the adapter ignores, as one text message cut into `fragments` frames (1: unfragmented).
std::string OversizeMessage(const std::string& deviceId, std::size_t bytes, int fragments);

// A text frame whose payload is an <updates> document with bytes that are not UTF-8, by kind:
// "bytes" (0xFF 0xFE), "overlong" (an over-long encoding of '/'), "surrogate" (an encoded
// UTF-16 surrogate), "cut" (a three-byte sequence cut off at the end of the message), "split"
// (the message in two fragments, a valid character split between them: NOT an error, a reader
// must join them first).
[[nodiscard]] quonkit::Result<std::string> InvalidUtf8Frame(std::string_view kind,
                                                            const std::string& deviceId);

// A text frame with XML that does not parse or is built to hurt a parser, by kind: "unclosed"
// (elements never closed), "not_xml" (plain text), "empty" (an empty message), "two_roots",
// "bad_entity" (an undefined entity reference), "entity_bomb" (a DTD with nested entities,
// a billion laughs; well-formed, to be refused or left unexpanded) and "deep_nesting" (`depth`
// nested elements inside <updates>; well-formed).
[[nodiscard]] quonkit::Result<std::string> BadXmlFrame(std::string_view kind,
                                                       const std::string& deviceId,
                                                       std::size_t depth);

// One text frame: <updates> with `count` empty <volumeUpdated/> children, each of which asks
// a client to read the volume over HTTP.
std::string EmptyVolumeFlood(const std::string& deviceId, std::size_t count);

// A ping with `payloadBytes` (0..125) bytes of payload.
std::string Ping(std::size_t payloadBytes);

}  // namespace vexo::tools::hostile
