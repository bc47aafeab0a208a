// A one-answer-fits-all HTTP server on loopback for the answers the speaker simulator cannot
// give: chunked bodies, bodies cut short, bytes that are not HTTP at all. Every connection gets
// the same canned bytes after its request head, and is then closed.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexo::testing {

class RawServer {
 public:
  // With `holdOpen`, each connection stays open after the answer until the client closes it.
  explicit RawServer(std::string answer, bool holdOpen = false)
      : answer_(std::move(answer)), holdOpen_(holdOpen) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~RawServer() {
    thread_.request_stop();
    if (thread_.joinable()) {
      thread_.join();
    }
    close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // 0 when the server could not listen.
  int Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;  // wake regularly to notice the stop request
      }
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) {
        continue;
      }
      connections_++;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) {
          break;
        }
        head.append(buf, static_cast<size_t>(n));
      }
      size_t sent = 0;
      while (sent < answer_.size()) {
        ssize_t n = send(conn, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        sent += static_cast<size_t>(n);
      }
      while (holdOpen_ && !stop.stop_requested()) {
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 20) > 0 && recv(conn, buf, sizeof(buf), 0) <= 0) {
          break;
        }
      }
      close(conn);
    }
  }

  std::string answer_;
  bool holdOpen_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

// A loopback port on which nothing listens (taken from the kernel, then released).
inline int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vexo::testing
