// A bare WebSocket client on a blocking socket for the simulator's tests: the upgrade, then
// frames read one at a time with a time-out, the raw bytes kept so that a test can see how the
// server cut its frames.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "push/frame.h"
#include "push/handshake.h"

namespace vexo::tools::simtest {

class WsClient {
 public:
  explicit WsClient(int port, const std::string& protocol = "gabbo",
                    const std::string& address = "127.0.0.1",
                    std::size_t maxMessageBytes = 32 * 1024 * 1024)
      : reader_(push::FrameReaderOptions{false, maxMessageBytes}) {
    using namespace std::chrono_literals;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      connectErrno_ = errno;
      return;
    }
    const std::string key = push::NewClientKey({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    SendRaw(push::WriteClientRequest({address, "/", protocol, "sim-test", key}));
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && Wait(5s) && recv(fd_, &c, 1, 0) == 1) {
      head += c;
      ++headReads_;
    }
    const push::ServerAnswer answer = push::ReadServerAnswer(head, key, protocol);
    status_ = answer.status;
    upgraded_ = answer.state == push::HeadState::kComplete;
  }
  ~WsClient() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  int ConnectErrno() const { return connectErrno_; }
  int Status() const { return status_; }
  bool Upgraded() const { return upgraded_; }

  // The next frame, or nullopt when none came within `timeout`, the server closed the
  // connection (Closed(), Reset()) or the stream broke a rule (Fault()).
  std::optional<push::FrameEvent> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    while (events_.empty() && !closed_ && !fault_) {
      auto bytes = RecvSome(timeout);
      if (!bytes) {
        return std::nullopt;
      }
      std::vector<push::FrameEvent> events;
      fault_ = reader_.Read(*bytes, events);
      events_.insert(events_.end(), events.begin(), events.end());
    }
    if (events_.empty()) {
      return std::nullopt;
    }
    push::FrameEvent ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }
  // The next frame's text, or "" when there was no text frame.
  std::string NextText(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto ev = Next(timeout);
    return ev && ev->opcode == push::Opcode::kText ? ev->payload : std::string();
  }
  // The bytes of one recv call, bypassing the frame reader (they are kept in Raw() all the
  // same); nullopt on a time-out or the end of the connection.
  std::optional<std::string> RecvSome(std::chrono::milliseconds timeout) {
    if (!Wait(timeout)) {
      return std::nullopt;
    }
    char buf[64 * 1024];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      reset_ = n < 0 && errno == ECONNRESET;
      closed_ = true;
      return std::nullopt;
    }
    std::string bytes(buf, static_cast<std::size_t>(n));
    raw_ += bytes;
    return bytes;
  }
  bool Closed() const { return closed_; }
  // The server ended the connection with a reset rather than an orderly end.
  bool Reset() const { return reset_; }
  const quonkit::Error& Fault() const { return fault_; }
  // Every byte received after the handshake answer, in order.
  const std::string& Raw() const { return raw_; }
  // The recv calls the handshake answer took (one byte each).
  int HeadReads() const { return headReads_; }
  std::size_t Buffered() const { return reader_.Buffered(); }

  void Send(push::Opcode opcode, const std::string& payload) {
    SendRaw(push::EncodeFrame(opcode, payload, push::MaskKey{9, 8, 7, 6}));
  }
  void SendRaw(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  bool Wait(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  int fd_ = -1;
  int connectErrno_ = 0;
  int status_ = 0;
  int headReads_ = 0;
  bool upgraded_ = false;
  bool closed_ = false;
  bool reset_ = false;
  push::FrameReader reader_;
  quonkit::Error fault_;
  std::deque<push::FrameEvent> events_;
  std::string raw_;
};

// The header of one unmasked frame as the server wrote it.
struct RawHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
};

// Walks the frames in `raw` (server frames: unmasked); a frame cut short ends the walk.
inline std::vector<RawHeader> FrameHeaders(std::string_view raw) {
  std::vector<RawHeader> out;
  std::size_t pos = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(raw[i]); };
  while (pos + 2 <= raw.size()) {
    RawHeader h{(byte(pos) & 0x80) != 0, static_cast<std::uint8_t>(byte(pos) & 0x0F),
                byte(pos + 1) & 0x7Fu};
    std::size_t header = 2;
    if (h.length >= 126) {
      const std::size_t extra = h.length == 126 ? 2 : 8;
      if (pos + 2 + extra > raw.size()) {
        break;
      }
      h.length = 0;
      for (std::size_t i = 0; i < extra; ++i) {
        h.length = (h.length << 8) | byte(pos + 2 + i);
      }
      header += extra;
    }
    if (pos + header + h.length > raw.size()) {
      break;
    }
    out.push_back(h);
    pos += header + h.length;
  }
  return out;
}

}  // namespace vexo::tools::simtest
