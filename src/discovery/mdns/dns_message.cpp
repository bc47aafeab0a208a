/*
 * Converts between mDNS packets and the message structures that the browse works on, and between
 * wire names and their escaped text form. Parsing moves one reader through the packet, header
 * first, then questions, then the three record sections in wire order, so each step depends on the
 * one before having left the position right. An error in one question or record discards the whole
 * message. Building goes the other way and writes names in full, without compression pointers.
 */
#include "discovery/mdns/dns_message.h"

#include <algorithm>
#include <cstddef>

#include <arpa/inet.h>

namespace vexo::mdns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxNameWire = 255;
// Both flags are the top bit of the 16-bit class field: in a record it means cache flush, in a
// question it asks for a unicast response.
constexpr std::uint16_t kCacheFlushBit = 0x8000;
constexpr std::uint16_t kUnicastResponseBit = 0x8000;
// Each jump must go strictly backwards, which alone bounds the loop; the cap keeps the cost of a
// hostile packet small as well.
constexpr int kMaxPointerJumps = 64;

using Bytes = std::vector<std::uint8_t>;

// Keeps a dot inside a label apart from the dots between labels: the label Living.Room becomes
// Living\.Room, which SplitName turns back. Other bytes, UTF-8 included, pass unchanged.
void AppendEscaped(std::string& out, const std::uint8_t* data, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '.' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
}

// A bounds-checked reader over the packet. Every read reports failure instead of reading past
// the end.
class Reader {
 public:
  explicit Reader(const Bytes& packet) : p_(packet) {}

  std::size_t Pos() const { return pos_; }
  void Seek(std::size_t pos) { pos_ = pos; }
  // The position is compared first because Seek does not check it; past the end, the subtraction
  // would wrap to a huge number.
  bool Has(std::size_t n) const { return pos_ <= p_.size() && p_.size() - pos_ >= n; }

  // Reads in network byte order: 0x1F 0x9A gives 8090. On failure neither the position nor the
  // output changes.
  bool U16(std::uint16_t& v) {
    if (!Has(2)) {
      return false;
    }
    v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }

  bool U32(std::uint32_t& v) {
    if (!Has(4)) {
      return false;
    }
    // Each byte is widened to unsigned before the shift; otherwise it would be promoted to int,
    // and a top byte of 0x80 or more would reach the sign bit.
    v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) |
        (std::uint32_t{p_[pos_ + 2]} << 8) | std::uint32_t{p_[pos_ + 3]};
    pos_ += 4;
    return true;
  }

  // Reads a possibly compressed name at the current position and leaves the position after
  // its encoding in the record (after the first pointer, if any).
  quonkit::Error Name(std::string& out) {
    out.clear();
    std::size_t cur = pos_;
    // Where the current run of labels began; the next pointer must aim below it.
    std::size_t segmentStart = pos_;
    std::size_t resume = 0;
    bool jumped = false;
    int jumps = 0;
    std::size_t wireLen = 1;  // the closing zero-length label
    for (;;) {
      if (cur >= p_.size()) {
        return quonkit::Error("name runs past the end of the packet");
      }
      const std::uint8_t len = p_[cur];
      if (len == 0) {
        pos_ = jumped ? resume : cur + 1;
        return {};
      }
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size()) {
          return quonkit::Error("compression pointer runs past the end of the packet");
        }
        // The target is the low 14 bits, an offset from the start of the packet: 0xC0 0x0C points
        // to byte 12, just after the header.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[cur + 1];
        // Compared with the start of the run, not with the pointer's own place: a name at 40 that
        // ends in a pointer to 40 aims backwards too, yet would repeat for ever.
        if (target >= segmentStart) {
          return quonkit::Error("compression pointer does not point backwards");
        }
        if (++jumps > kMaxPointerJumps) {
          return quonkit::Error("too many compression pointers");
        }
        // Only the first pointer settles where the record goes on; later ones lie in names stored
        // elsewhere.
        if (!jumped) {
          resume = cur + 2;
          jumped = true;
        }
        cur = target;
        segmentStart = target;
        continue;
      }
      if ((len & 0xC0) != 0) {
        return quonkit::Error("unsupported label type");
      }
      if (p_.size() - cur - 1 < len) {
        return quonkit::Error("label runs past the end of the packet");
      }
      // Counts the name as if uncompressed, without the escapes added to the text:
      // _soundtouch._tcp.local takes 12 + 5 + 6 + 1 = 24 bytes.
      wireLen += std::size_t{len} + 1;
      if (wireLen > kMaxNameWire) {
        return quonkit::Error("name longer than 255 bytes");
      }
      if (!out.empty()) {
        out.push_back('.');
      }
      AppendEscaped(out, p_.data() + cur + 1, len);
      cur += std::size_t{len} + 1;
    }
  }

  const std::uint8_t* Data() const { return p_.data() + pos_; }

 private:
  const Bytes& p_;
  std::size_t pos_ = 0;
};

// The caller must have checked that `end` lies within the packet, since the address and TXT cases
// read through the raw pointer. Types not handled here keep only their header fields.
quonkit::Error ParseRdata(Reader& r, std::size_t end, ResourceRecord& rr) {
  const std::size_t len = end - r.Pos();
  switch (rr.type) {
    case kTypeA: {
      if (len != 4) {
        return quonkit::Error("A record with a bad length");
      }
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, r.Data(), text, sizeof text);
      rr.address = text;
      break;
    }
    case kTypeAAAA: {
      if (len != 16) {
        return quonkit::Error("AAAA record with a bad length");
      }
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, r.Data(), text, sizeof text);
      rr.address = text;
      break;
    }
    case kTypePTR: {
      if (auto err = r.Name(rr.target)) {
        return err;
      }
      // Name checks against the packet's end only, so a name that spills into the next record is
      // caught here.
      if (r.Pos() > end) {
        return quonkit::Error("PTR name runs past its record");
      }
      break;
    }
    case kTypeSRV: {
      if (!r.U16(rr.priority) || !r.U16(rr.weight) || !r.U16(rr.port) || r.Pos() > end) {
        return quonkit::Error("SRV record too short");
      }
      if (auto err = r.Name(rr.target)) {
        return err;
      }
      if (r.Pos() > end) {
        return quonkit::Error("SRV name runs past its record");
      }
      break;
    }
    case kTypeTXT: {
      const std::uint8_t* d = r.Data();
      std::size_t i = 0;
      while (i < len) {
        const std::size_t n = d[i];
        // Since i < len, the right side cannot wrap. With 5 bytes of data and a first length of 4,
        // 4 bytes remain and the string just fits.
        if (n > len - i - 1) {
          return quonkit::Error("TXT string runs past its record");
        }
        // Empty strings are dropped, so a TXT record holding a single zero byte gives no texts.
        if (n > 0) {
          rr.texts.emplace_back(reinterpret_cast<const char*>(d + i + 1), n);
        }
        i += n + 1;
      }
      break;
    }
    default:
      break;
  }
  // Skips data left unread, so that the next record starts in the right place.
  r.Seek(end);
  return {};
}

// The count comes from the packet and is not used to reserve memory; a count that is too high ends
// in an error when the bytes run out.
quonkit::Error ParseRecords(Reader& r, std::uint16_t count, std::vector<ResourceRecord>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    ResourceRecord rr;
    if (auto err = r.Name(rr.name)) {
      return err;
    }
    std::uint16_t rdlen = 0;
    if (!r.U16(rr.type) || !r.U16(rr.rrclass) || !r.U32(rr.ttl) || !r.U16(rdlen)) {
      return quonkit::Error("record header truncated");
    }
    rr.cacheFlush = (rr.rrclass & kCacheFlushBit) != 0;
    // With the flag removed, 0x8001 becomes 1 and can be compared with kClassIN.
    rr.rrclass &= static_cast<std::uint16_t>(~kCacheFlushBit);
    if (!r.Has(rdlen)) {
      return quonkit::Error("record data runs past the end of the packet");
    }
    if (auto err = ParseRdata(r, r.Pos() + rdlen, rr)) {
      return err;
    }
    out.push_back(std::move(rr));
  }
  return {};
}

void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Checks every label before writing, so a rejected name leaves `out` unchanged. A trailing dot
// makes an empty last label and is refused; an empty name is written as the root, a single zero
// byte.
quonkit::Error PutName(Bytes& out, std::string_view name) {
  auto [labels, err] = SplitName(name);
  if (err) {
    return err;
  }
  std::size_t wireLen = 1;
  for (const auto& label : labels) {
    if (label.empty()) {
      return quonkit::Error("empty label in name \"" + std::string(name) + "\"");
    }
    if (label.size() > kMaxLabel) {
      return quonkit::Error("label longer than 63 bytes in name \"" + std::string(name) + "\"");
    }
    wireLen += label.size() + 1;
  }
  if (wireLen > kMaxNameWire) {
    return quonkit::Error("name longer than 255 bytes: \"" + std::string(name) + "\"");
  }
  for (const auto& label : labels) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return {};
}

}  // namespace

quonkit::Result<std::vector<std::uint8_t>> BuildQuery(const std::vector<Question>& questions) {
  if (questions.empty() || questions.size() > 0xFFFF) {
    return {{}, quonkit::Error("a query needs between 1 and 65535 questions")};
  }
  Bytes out;
  PutU16(out, 0);  // mDNS queries carry id 0
  PutU16(out, 0);
  PutU16(out, static_cast<std::uint16_t>(questions.size()));
  PutU16(out, 0);
  PutU16(out, 0);
  PutU16(out, 0);
  for (const auto& q : questions) {
    if (auto err = PutName(out, q.name)) {
      return {{}, err};
    }
    PutU16(out, q.type);
    PutU16(out,
           static_cast<std::uint16_t>(q.qclass | (q.unicastResponse ? kUnicastResponseBit : 0)));
  }
  return {std::move(out), {}};
}

// Accepts queries and responses alike; BrowseState::Add drops the queries. Bytes after the last
// counted record are ignored.
quonkit::Result<DnsMessage> ParseMessage(const std::vector<std::uint8_t>& packet) {
  if (packet.size() < kHeaderSize) {
    return {{}, quonkit::Error("packet shorter than a DNS header")};
  }
  Reader r(packet);
  DnsMessage msg;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.U16(msg.id) || !r.U16(msg.flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar)) {
    return {{}, quonkit::Error("packet shorter than a DNS header")};
  }
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    if (auto err = r.Name(q.name)) {
      return {{}, err};
    }
    if (!r.U16(q.type) || !r.U16(q.qclass)) {
      return {{}, quonkit::Error("question truncated")};
    }
    q.unicastResponse = (q.qclass & kUnicastResponseBit) != 0;
    q.qclass &= static_cast<std::uint16_t>(~kUnicastResponseBit);
    msg.questions.push_back(std::move(q));
  }
  if (auto err = ParseRecords(r, an, msg.answers)) {
    return {{}, err};
  }
  if (auto err = ParseRecords(r, ns, msg.authorities)) {
    return {{}, err};
  }
  if (auto err = ParseRecords(r, ar, msg.additionals)) {
    return {{}, err};
  }
  return {std::move(msg), {}};
}

// Undoes AppendEscaped: Living\.Room._tcp.local gives Living.Room, _tcp and local. Empty labels,
// as in a..b, are returned as they are, so callers that cannot use them must check.
quonkit::Result<std::vector<std::string>> SplitName(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty()) {
    return {labels, {}};
  }
  std::string label;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\') {
      if (i + 1 == name.size()) {
        return {{}, quonkit::Error("name ends in an escape: \"" + std::string(name) + "\"")};
      }
      // The character after a backslash is taken literally, whatever it is; there are no numeric
      // escapes.
      label.push_back(name[++i]);
      continue;
    }
    if (c == '.') {
      labels.push_back(std::move(label));
      // A moved-from string has unspecified contents, so it is cleared before the next label.
      label.clear();
      continue;
    }
    label.push_back(c);
  }
  labels.push_back(std::move(label));
  return {std::move(labels), {}};
}

std::string JoinLabels(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) {
      out.push_back('.');
    }
    AppendEscaped(out, reinterpret_cast<const std::uint8_t*>(labels[i].data()), labels[i].size());
  }
  return out;
}

// DNS names match without regard to ASCII case, so tables are keyed by this form. Other bytes and
// the length stay the same, and the locale plays no part.
std::string NameKey(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return key;
}

}  // namespace vexo::mdns
