/*
 * Writes and reads both sides of the WebSocket opening handshake. Both readers pass the bytes
 * received so far through SplitHead, which finds the blank line and cuts the head into a first
 * line and headers, and then check the headers in turn and stop at the first that does not fit.
 * They keep nothing between calls, so the caller collects the bytes and passes them again from the
 * start until the state is no longer kIncomplete. The client's key ties the two sides together:
 * AcceptValue derives the server's proof from it, and ReadServerAnswer computes the same value to
 * compare.
 */
#include "push/handshake.h"

#include <algorithm>
#include <cctype>
#include <span>

#include <openssl/evp.h>

#include "utils/header_text.h"

namespace vexo::push {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(std::span<const std::uint8_t> bytes) {
  // Four characters per three bytes, rounded up, and the NUL that EVP_EncodeBlock writes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  // Cuts off the NUL: for 16 bytes the buffer has 4 * 6 + 1 = 25 characters and 24 remain; a
  // 20-byte digest gives 28. A failed encoding ends as an empty string.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Splits a comma-separated header value into its trimmed, non-empty items.
std::vector<std::string_view> Items(std::string_view value) {
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view item = utils::TrimBlanks(value.substr(0, comma));
    if (!item.empty()) {
      items.push_back(item);
    }
    // The last item has no comma behind it, so the end is tested only after the item was taken. An
    // empty value gives an empty list.
    if (comma == value.npos) {
      return items;
    }
    value.remove_prefix(comma + 1);
  }
}

bool HasItem(std::string_view value, std::string_view wanted) {
  const auto items = Items(value);
  return std::any_of(items.begin(), items.end(),
                     [&](std::string_view item) { return utils::SameIgnoringCase(item, wanted); });
}

// Both views point into the bytes given to SplitHead and are valid only as long as those are, so
// whatever outlives the call must be copied, as ReadClientRequest does.
struct Header {
  std::string_view name;
  std::string_view value;
};

// A head split into its first line and headers; `err` set when it is not shaped like HTTP.
struct Head {
  HeadState state = HeadState::kIncomplete;
  std::size_t bytes = 0;
  std::string_view firstLine;
  std::vector<Header> headers;
  quonkit::Error err;

  // The value of the one header `name`; empty when absent. `count` tells how many there were.
  std::string_view Get(std::string_view name, int* count = nullptr) const {
    // When a header is repeated the last value wins. Callers for which a repetition is an error
    // ask for the count, which also tells an empty header from an absent one.
    std::string_view value;
    int n = 0;
    for (const Header& h : headers) {
      if (utils::SameIgnoringCase(h.name, name)) {
        value = h.value;
        ++n;
      }
    }
    if (count != nullptr) {
      *count = n;
    }
    return value;
  }
};

Head SplitHead(std::string_view bytes) {
  Head head;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == bytes.npos) {
    // With 8192 bytes and no blank line yet, the head can no longer fit within the limit, so
    // waiting for more is pointless. This also bounds what a caller collects while the state is
    // kIncomplete.
    if (bytes.size() >= kMaxHandshakeBytes) {
      head.state = HeadState::kFailed;
      head.err = quonkit::Error("handshake head longer than " + std::to_string(kMaxHandshakeBytes) +
                                " bytes");
    }
    return head;
  }
  if (end + 4 > kMaxHandshakeBytes) {
    head.state = HeadState::kFailed;
    head.err = quonkit::Error("handshake head longer than " + std::to_string(kMaxHandshakeBytes) +
                              " bytes");
    return head;
  }
  head.bytes = end + 4;
  // Keeps the line break of the last header but not the blank line, so every line in the loop ends
  // in CRLF and the search below always finds one.
  std::string_view rest = bytes.substr(0, end + 2);
  bool first = true;
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    // Only a lone CR or LF can be left in a line after the split at CRLF. The length 3 is given
    // because the NUL would otherwise end the set of characters.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != line.npos) {
      head.state = HeadState::kFailed;
      head.err = quonkit::Error("stray line break or NUL in the handshake head");
      return head;
    }
    if (first) {
      head.firstLine = line;
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    // A line that starts with a blank would continue the header before it, an obsolete form that
    // is refused here rather than joined.
    if (colon == line.npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
      head.state = HeadState::kFailed;
      head.err = quonkit::Error("malformed header line in the handshake");
      return head;
    }
    head.headers.push_back({line.substr(0, colon), utils::TrimBlanks(line.substr(colon + 1))});
  }
  head.state = HeadState::kComplete;
  return head;
}

// Works on either result type and takes it by value, so fields filled before the failure, such as
// `status` and `headBytes`, are still set in what the caller gets.
template <typename Answer>
Answer Failed(Answer answer, std::string text) {
  answer.state = HeadState::kFailed;
  answer.err = quonkit::Error(std::move(text));
  return answer;
}

// The status of an "HTTP/1.1 101 Switching Protocols" line, or 0 when the line is not one.
int ParseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")) {
    return 0;
  }
  line.remove_prefix(9);
  if (line.size() < 3 ||
      !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // A longer number such as "1014" is no status, while "101" without a reason phrase is accepted.
  if (line.size() > 3 && line[3] != ' ') {
    return 0;
  }
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

std::string NewClientKey(const std::array<std::uint8_t, 16>& nonce) {
  return Base64(nonce);
}

std::string AcceptValue(std::string_view key) {
  std::string text(key);
  text += kGuid;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // Fails only when the library cannot allocate; an empty value then matches no answer.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  // Only the `size` bytes that were written count, 20 for SHA-1; the array has room for the
  // largest digest.
  return Base64(std::span(digest.data(), size));
}

std::string WriteClientRequest(const ClientRequest& request) {
  std::string out = "GET " + request.path + " HTTP/1.1\r\n";
  out += "Host: " + request.host + "\r\n";
  out += "Upgrade: websocket\r\n";
  out += "Connection: Upgrade\r\n";
  out += "Sec-WebSocket-Key: " + request.key + "\r\n";
  out += "Sec-WebSocket-Version: 13\r\n";
  if (!request.protocol.empty()) {
    out += "Sec-WebSocket-Protocol: " + request.protocol + "\r\n";
  }
  if (!request.userAgent.empty()) {
    out += "User-Agent: " + request.userAgent + "\r\n";
  }
  out += "\r\n";
  return out;
}

ServerAnswer ReadServerAnswer(std::string_view bytes, std::string_view key,
                              std::string_view protocol) {
  ServerAnswer answer;
  Head head = SplitHead(bytes);
  // Covers both an incomplete head, where `err` is empty and the caller reads on, and a malformed
  // one.
  if (head.state != HeadState::kComplete) {
    answer.state = head.state;
    answer.err = head.err;
    return answer;
  }
  answer.headBytes = head.bytes;
  answer.status = ParseStatusLine(head.firstLine);
  if (answer.status == 0) {
    return Failed(answer, "handshake answer without an HTTP status line");
  }
  if (answer.status != 101) {
    return Failed(answer, "upgrade answered with status " + std::to_string(answer.status));
  }
  if (!utils::SameIgnoringCase(head.Get("Upgrade"), "websocket")) {
    return Failed(answer, "handshake answer without Upgrade: websocket");
  }
  if (!HasItem(head.Get("Connection"), "upgrade")) {
    return Failed(answer, "handshake answer without Connection: upgrade");
  }
  // Exactly one accept header may be present. The value is compared with its case, unlike the
  // names and tokens above, because case carries meaning in Base64.
  int accepts = 0;
  const std::string_view accept = head.Get("Sec-WebSocket-Accept", &accepts);
  if (accepts != 1 || accept != AcceptValue(key)) {
    return Failed(answer, "handshake answer with a wrong Sec-WebSocket-Accept");
  }
  int protocols = 0;
  const std::string_view chosen = head.Get("Sec-WebSocket-Protocol", &protocols);
  // No such header is fine: the server may go on without a subprotocol. A single one must repeat
  // the offer exactly, and two are refused even if they are equal.
  if (protocols > 1 || (protocols == 1 && chosen != protocol)) {
    return Failed(answer, "server chose a subprotocol that was not offered");
  }
  int extensions = 0;
  head.Get("Sec-WebSocket-Extensions", &extensions);
  if (extensions > 0) {
    return Failed(answer, "server chose an extension that was not offered");
  }
  answer.state = HeadState::kComplete;
  return answer;
}

ClientHello ReadClientRequest(std::string_view bytes) {
  ClientHello hello;
  Head head = SplitHead(bytes);
  if (head.state != HeadState::kComplete) {
    hello.state = head.state;
    hello.err = head.err;
    return hello;
  }
  hello.headBytes = head.bytes;
  std::string_view line = head.firstLine;
  if (!line.starts_with("GET ") || !line.ends_with(" HTTP/1.1")) {
    return Failed(hello, "upgrade request is not a GET over HTTP/1.1");
  }
  line.remove_prefix(4);
  line.remove_suffix(9);
  if (line.empty() || line.front() != '/' || line.find(' ') != line.npos) {
    return Failed(hello, "upgrade request with a malformed path");
  }
  hello.path = std::string(line);
  if (!utils::SameIgnoringCase(head.Get("Upgrade"), "websocket")) {
    return Failed(hello, "upgrade request without Upgrade: websocket");
  }
  if (!HasItem(head.Get("Connection"), "upgrade")) {
    return Failed(hello, "upgrade request without Connection: upgrade");
  }
  if (head.Get("Sec-WebSocket-Version") != "13") {
    return Failed(hello, "upgrade request without Sec-WebSocket-Version: 13");
  }
  // A repeated key is refused, since it would be unclear which one the answer has to prove.
  int keys = 0;
  const std::string_view key = head.Get("Sec-WebSocket-Key", &keys);
  // 16 bytes in Base64 are 22 characters and two padding signs.
  if (keys != 1 || key.size() != 24 || !key.ends_with("==")) {
    return Failed(hello, "upgrade request without a valid Sec-WebSocket-Key");
  }
  hello.key = std::string(key);
  // The offers may be spread over several headers, each with a list: "a, b" followed by "c" gives
  // a, b, c. Get would return only the last header.
  for (const Header& h : head.headers) {
    if (utils::SameIgnoringCase(h.name, "Sec-WebSocket-Protocol")) {
      for (std::string_view item : Items(h.value)) {
        hello.protocols.emplace_back(item);
      }
    }
  }
  hello.userAgent = std::string(head.Get("User-Agent"));
  hello.state = HeadState::kComplete;
  return hello;
}

std::string WriteServerAnswer(std::string_view key, std::string_view protocol) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
  out += "Upgrade: websocket\r\n";
  out += "Connection: Upgrade\r\n";
  out += "Sec-WebSocket-Accept: " + AcceptValue(key) + "\r\n";
  if (!protocol.empty()) {
    out += "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace vexo::push
