#include "tools/speaker-sim/hostile.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "tools/speaker-sim/documents.h"

namespace vexo::tools::hostile {
namespace {

constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kPing = 0x9;

std::string Updates(const std::string& deviceId, const std::string& inner) {
  return "<updates deviceID='" + sim::Escape(deviceId) + "'>" + inner + "</updates>";
}

std::string TextFrame(std::string payload) {
  return Encode({.payload = std::move(payload)});
}

}  // namespace

std::string Encode(const RawFrame& f) {
  std::string out;
  out += static_cast<char>((f.fin ? 0x80 : 0x00) | ((f.rsv & 0x7) << 4) | (f.opcode & 0x0F));
  const std::uint8_t maskBit = f.mask ? 0x80 : 0x00;
  const std::uint64_t n = f.announcedLength.value_or(f.payload.size());
  if (n < 126) {
    out += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((n >> shift) & 0xFF);
    }
  }
  if (!f.mask) {
    return out + f.payload;
  }
  for (std::uint8_t b : *f.mask) {
    out += static_cast<char>(b);
  }
  for (std::size_t i = 0; i < f.payload.size(); ++i) {
    out += static_cast<char>(static_cast<std::uint8_t>(f.payload[i]) ^ (*f.mask)[i % 4]);
  }
  return out;
}

quonkit::Result<std::string> MalformedFrame(std::string_view name) {
  if (name == "bad_opcode") {
    return {Encode({.opcode = 0x3, .payload = "x"}), {}};
  }
  if (name == "reserved_bits") {
    return {Encode({.rsv = 0x4, .payload = "x"}), {}};
  }
  if (name == "masked") {
    return {Encode({.payload = "<updates/>", .mask = push::MaskKey{1, 2, 3, 4}}), {}};
  }
  if (name == "truncated") {
    return {Encode({.payload = std::string(10, 'x'), .announcedLength = 1000}), {}};
  }
  if (name == "long_control") {
    return {Encode({.opcode = kPing, .payload = std::string(126, 'p')}), {}};
  }
  if (name == "fragmented_control") {
    return {Encode({.fin = false, .opcode = kPing, .payload = "p"}), {}};
  }
  if (name == "stray_continuation") {
    return {Encode({.opcode = kContinuation, .payload = "x"}), {}};
  }
  if (name == "interleaved_text") {
    return {Encode({.fin = false, .payload = "<upd"}) + Encode({.payload = "<updates/>"}), {}};
  }
  if (name == "huge_length") {
    return {Encode({.payload = "x", .announcedLength = std::uint64_t{1} << 63}), {}};
  }
  return {{},
          quonkit::Error("unknown malformed frame: " + std::string(name) +
                         " (bad_opcode, reserved_bits, masked, truncated, long_control, "
                         "fragmented_control, stray_continuation, interleaved_text, "
                         "huge_length)")};
}

std::string OversizeMessage(const std::string& deviceId, std::size_t bytes, int fragments) {
  const std::string head = "<updates deviceID='" + sim::Escape(deviceId) + "'><zoneUpdated>";
  const std::string tail = "</zoneUpdated></updates>";
  std::string text = head;
  text.append(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0, 'z');
  text += tail;
  const std::size_t parts = static_cast<std::size_t>(std::max(1, fragments));
  const std::size_t step = (text.size() + parts - 1) / parts;
  std::string out;
  for (std::size_t i = 0, off = 0; off < text.size(); ++i, off += step) {
    const bool last = off + step >= text.size();
    out += Encode(
        {.fin = last, .opcode = i == 0 ? kText : kContinuation, .payload = text.substr(off, step)});
  }
  return out;
}

quonkit::Result<std::string> InvalidUtf8Frame(std::string_view kind, const std::string& deviceId) {
  auto inZone = [&](std::string_view bytes) {
    return Updates(deviceId, "<zoneUpdated>" + std::string(bytes) + "</zoneUpdated>");
  };
  if (kind == "bytes") {
    return {TextFrame(inZone("\xFF\xFE")), {}};
  }
  if (kind == "overlong") {
    return {TextFrame(inZone("\xC0\xAF")), {}};
  }
  if (kind == "surrogate") {
    return {TextFrame(inZone("\xED\xA0\x80")), {}};
  }
  if (kind == "cut") {
    return {TextFrame(Updates(deviceId, "") + "\xE2\x82"), {}};
  }
  if (kind == "split") {
    // "K\xC3\xBC" "che": the two bytes of the u-umlaut in different frames.
    const std::string text = inZone(
        "K\xC3\xBC"
        "che");
    const std::size_t cut = text.find('\xC3') + 1;
    return {Encode({.fin = false, .payload = text.substr(0, cut)}) +
                Encode({.opcode = kContinuation, .payload = text.substr(cut)}),
            {}};
  }
  return {{},
          quonkit::Error("unknown invalid_utf8 kind: " + std::string(kind) +
                         " (bytes, overlong, surrogate, cut, split)")};
}

quonkit::Result<std::string> BadXmlFrame(std::string_view kind, const std::string& deviceId,
                                         std::size_t depth) {
  if (kind == "unclosed") {
    return {TextFrame("<updates deviceID='" + sim::Escape(deviceId) +
                      "'><volumeUpdated><volume><targetvolume>3"),
            {}};
  }
  if (kind == "not_xml") {
    return {TextFrame("volume is 3, thanks for asking"), {}};
  }
  if (kind == "empty") {
    return {TextFrame(""), {}};
  }
  if (kind == "two_roots") {
    return {TextFrame(Updates(deviceId, "") + Updates(deviceId, "")), {}};
  }
  if (kind == "bad_entity") {
    return {TextFrame(Updates(deviceId, "<zoneUpdated>&nosuchentity;</zoneUpdated>")), {}};
  }
  if (kind == "entity_bomb") {
    std::string dtd = "<!DOCTYPE updates [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
      dtd += "<!ENTITY l" + std::to_string(i) + " \"";
      for (int k = 0; k < 10; ++k) {
        dtd += "&l" + std::to_string(i - 1) + ";";
      }
      dtd += "\">";
    }
    dtd += "]>";
    return {TextFrame(dtd + Updates(deviceId, "<zoneUpdated>&l9;</zoneUpdated>")), {}};
  }
  if (kind == "deep_nesting") {
    std::string inner;
    inner.reserve(depth * 7);
    for (std::size_t i = 0; i < depth; ++i) {
      inner += "<a>";
    }
    for (std::size_t i = 0; i < depth; ++i) {
      inner += "</a>";
    }
    return {TextFrame(Updates(deviceId, inner)), {}};
  }
  return {{},
          quonkit::Error("unknown bad_xml kind: " + std::string(kind) +
                         " (unclosed, not_xml, empty, two_roots, bad_entity, entity_bomb, "
                         "deep_nesting)")};
}

std::string EmptyVolumeFlood(const std::string& deviceId, std::size_t count) {
  std::string inner;
  inner.reserve(count * 16);
  for (std::size_t i = 0; i < count; ++i) {
    inner += "<volumeUpdated/>";
  }
  return TextFrame(Updates(deviceId, inner));
}

std::string Ping(std::size_t payloadBytes) {
  return Encode(
      {.opcode = kPing, .payload = std::string(std::min<std::size_t>(payloadBytes, 125), 'p')});
}

}  // namespace vexo::tools::hostile
