// A WebSocket server on loopback for the speakers no simulator should be: it completes the
// opening handshake properly (subprotocol "gabbo") and then runs a test's script on the
// connection, which may flood it, trickle bytes, never read, or send what the client must refuse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "push/handshake.h"

namespace vexo::push::testkit {

class HostilePeer {
 public:
  // Runs on the peer's thread once per connection, after the handshake, with the blocking
  // socket; the connection is closed when it returns. It should return soon after `stop`.
  using Script = std::function<void(int fd, std::stop_token stop)>;

  // `receiveBuffer`, when not 0, is the kernel receive buffer of every accepted socket: small,
  // for a peer that reads nothing, so the client's writes back up at once.
  explicit HostilePeer(Script script, int receiveBuffer = 0) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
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
  ~HostilePeer() {
    thread_.request_stop();
    if (thread_.joinable()) {
      thread_.join();
    }
    close(fd_);
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // 0 when the peer could not listen.
  int Port() const { return port_; }

  // Blocks until `n` handshakes were done in all, or `timeout` ran out.
  bool WaitForHandshakes(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return handshakes_ >= n; });
  }

  // Helpers for scripts. Each gives up when `stop` is requested or the client is gone.

  // Writes all of `bytes`; false when the client went away first.
  static bool SendAll(int fd, std::string_view bytes, const std::stop_token& stop) {
    while (!bytes.empty()) {
      pollfd p{fd, POLLOUT, 0};
      if (stop.stop_requested()) {
        return false;
      }
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits, without reading, until the client closes its end.
  static void WaitForClientGone(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLRDHUP, 0};
      if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return;
      }
    }
  }

  // Reads what arrives into `into` for up to `timeout`, or until the client closes.
  static void ReadFor(int fd, std::string& into, std::chrono::milliseconds timeout,
                      const std::stop_token& stop) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        return;
      }
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;  // wake regularly to notice the stop request
      }
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) {
        continue;
      }
      if (Handshake(conn, stop)) {
        {
          std::lock_guard lock(mu_);
          ++handshakes_;
        }
        changed_.notify_all();
        script_(conn, stop);
      }
      close(conn);
    }
  }

  bool Handshake(int fd, const std::stop_token& stop) {
    std::string head;
    char buf[1024];
    while (!stop.stop_requested()) {
      const ClientHello hello = ReadClientRequest(head);
      if (hello.state == HeadState::kFailed) {
        return false;
      }
      if (hello.state == HeadState::kComplete) {
        return SendAll(fd, WriteServerAnswer(hello.key, "gabbo"), stop);
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        return false;
      }
      head.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  int handshakes_ = 0;
  std::jthread thread_;
};

}  // namespace vexo::push::testkit
