/*
 * Writes single WebSocket frames and turns a received byte stream back into messages. Read appends
 * the new bytes to buf_ and calls ReadFrame until a frame is incomplete, a rule is broken or a
 * close frame ends the stream. ReadFrame checks a header before it waits for the payload, joins
 * fragments in message_ and hands out control frames at once, even between the fragments of a
 * message. A fault or a close is final, so a new connection needs a new reader.
 */
#include "push/frame.h"

#include <utility>

#include "quonkit/utils/utf8.h"

namespace vexo::push {
namespace {

// Above this, a buffer left over from a large message is given back once it is empty: real
// messages are a few KiB, so an idle connection holds no more.
constexpr std::size_t kKeptCapacity = 16 * 1024;

bool IsControl(std::uint8_t opcode) {
  return (opcode & 0x8) != 0;
}

bool IsKnown(std::uint8_t opcode) {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

// Close codes a peer may send (RFC 6455 section 7.4): the defined ones that may appear on the
// wire, and the ranges for libraries and applications.
bool IsValidCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) {
    return true;
  }
  // 1004 to 1006 are left out: 1005 and 1006 stand for conditions an endpoint reports locally and
  // must not appear in a frame.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

void Release(std::string& s) {
  if (s.empty() && s.capacity() > kKeptCapacity) {
    std::string().swap(s);
  }
}

}  // namespace

bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = quonkit::utils::DecodeUtf8(text.substr(i), rune);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string EncodeFrame(Opcode opcode, std::string_view payload, std::optional<MaskKey> mask) {
  std::string frame;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint8_t maskBit = mask ? 0x80 : 0x00;
  const std::uint64_t n = payload.size();
  // The shortest length form is used: 5 goes into the second byte itself, 300 becomes 126 followed
  // by 0x01 0x2C, and 70000 becomes 127 followed by eight bytes, highest first.
  if (n < 126) {
    frame += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((n >> shift) & 0xFF);
    }
  }
  if (!mask) {
    frame += payload;
    return frame;
  }
  for (std::uint8_t b : *mask) {
    frame += static_cast<char>(b);
  }
  // The mask repeats every four bytes, so payload byte 5 is combined with mask byte 1. Applying it
  // twice gives the payload back, which is how ReadFrame unmasks.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ (*mask)[i % 4]);
  }
  return frame;
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return payload;
}

FrameReader::FrameReader(FrameReaderOptions options) : options_(options) {}

void FrameReader::Fail(std::uint16_t code, std::string text) {
  faultCode_ = code;
  fault_ = quonkit::Error(std::move(text));
}

quonkit::Error FrameReader::Read(std::string_view bytes, std::vector<FrameEvent>& out) {
  // After a close frame fault_ is still empty, so later calls return no error and take nothing in.
  if (fault_ || closed_) {
    return fault_;
  }
  buf_.append(bytes);
  while (!fault_ && !closed_ && ReadFrame(out)) {
  }
  // Drop what was read, so the buffer holds at most one frame in progress.
  buf_.erase(0, pos_);
  // pos_ is an offset into buf_ and must go back to 0 together with the erase, or the next header
  // would be read from the wrong place.
  pos_ = 0;
  Release(buf_);
  return fault_;
}

// Until the whole frame is in, only Fail changes the reader: pos_ stays on the frame's first byte,
// and an incomplete frame is parsed again from its header on the next Read. False also stands for
// a fault, which Read recognizes by fault_.
bool FrameReader::ReadFrame(std::vector<FrameEvent>& out) {
  const std::size_t avail = buf_.size() - pos_;
  if (avail < 2) {
    return false;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_);
  const bool fin = (p[0] & 0x80) != 0;
  const std::uint8_t rsv = p[0] & 0x70;
  const std::uint8_t op = p[0] & 0x0F;
  const bool masked = (p[1] & 0x80) != 0;
  const std::uint8_t len7 = p[1] & 0x7F;

  if (rsv != 0) {
    Fail(kCloseProtocolError, "frame with reserved bits set");
    return false;
  }
  if (!IsKnown(op)) {
    Fail(kCloseProtocolError, "frame with unknown opcode " + std::to_string(op));
    return false;
  }
  if (masked != options_.peerMasks) {
    Fail(kCloseProtocolError,
         masked ? "masked frame from the server" : "unmasked frame from the client");
    return false;
  }
  // The 7-bit length is enough here: 126 and 127 announce an extended length, which a control
  // frame may not have.
  if (IsControl(op) && (!fin || len7 > 125)) {
    Fail(kCloseProtocolError,
         fin ? "control frame longer than 125 bytes" : "fragmented control frame");
    return false;
  }

  std::size_t header = 2;
  std::uint64_t len = len7;
  if (len7 == 126) {
    header += 2;
    if (avail < header) {
      return false;
    }
    len = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (len7 == 127) {
    header += 8;
    if (avail < header) {
      return false;
    }
    len = 0;
    for (int i = 0; i < 8; ++i) {
      len = (len << 8) | p[2 + i];
    }
    if (len >> 63) {
      Fail(kCloseProtocolError, "frame length with the most significant bit set");
      return false;
    }
  }

  if (!IsControl(op)) {
    if (op == 0 && !inMessage_) {
      Fail(kCloseProtocolError, "continuation frame without a message to continue");
      return false;
    }
    if (op != 0 && inMessage_) {
      Fail(kCloseProtocolError, "new message before the previous one ended");
      return false;
    }
    const std::uint64_t sofar = op == 0 ? message_.size() : 0;
    // The bound counts the fragments joined so far: with a bound of 65536, 60000 bytes in message_
    // and a continuation of 6000, the sum of 66000 fails although each part alone would fit.
    if (len > options_.maxMessageBytes || sofar + len > options_.maxMessageBytes) {
      Fail(kCloseTooBig,
           "message larger than " + std::to_string(options_.maxMessageBytes) + " bytes");
      return false;
    }
  }

  MaskKey key{};
  if (masked) {
    if (avail < header + 4) {
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      key[i] = p[header + i];
    }
    header += 4;
  }
  if (avail - header < len) {
    return false;
  }

  std::string payload(buf_.data() + pos_ + header, static_cast<std::size_t>(len));
  pos_ += header + static_cast<std::size_t>(len);
  if (masked) {
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
    }
  }

  if (IsControl(op)) {
    FrameEvent ev{static_cast<Opcode>(op), std::move(payload), 0};
    if (ev.opcode == Opcode::kClose) {
      if (ev.payload.size() == 1) {
        Fail(kCloseProtocolError, "close frame with a one-byte payload");
        return false;
      }
      if (ev.payload.size() >= 2) {
        ev.closeCode = static_cast<std::uint16_t>((static_cast<std::uint8_t>(ev.payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(ev.payload[1]));
        ev.payload.erase(0, 2);
        if (!IsValidCloseCode(ev.closeCode)) {
          Fail(kCloseProtocolError, "close frame with code " + std::to_string(ev.closeCode));
          return false;
        }
        if (!IsUtf8(ev.payload)) {
          Fail(kCloseInvalidData, "close reason is not valid UTF-8");
          return false;
        }
      }
      closed_ = true;
    }
    out.push_back(std::move(ev));
    return true;
  }

  if (op != 0) {
    messageOpcode_ = static_cast<Opcode>(op);
    inMessage_ = true;
  }
  if (message_.empty()) {
    message_ = std::move(payload);
  } else {
    message_ += payload;
  }
  if (!fin) {
    return true;
  }
  inMessage_ = false;
  // Checked only once the message is whole, since a fragment may end in the middle of a multi-byte
  // character.
  if (messageOpcode_ == Opcode::kText && !IsUtf8(message_)) {
    message_.clear();
    Fail(kCloseInvalidData, "text message that is not valid UTF-8");
    return false;
  }
  out.push_back({messageOpcode_, std::move(message_), 0});
  // A moved-from string has no specified content; clearing it lets the next message start from an
  // empty message_, on which the size bound relies.
  message_.clear();
  Release(message_);
  return true;
}

}  // namespace vexo::push
