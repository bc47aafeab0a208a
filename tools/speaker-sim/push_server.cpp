/*
 * Runs a small WebSocket server on one thread built around poll. That thread accepts clients,
 * answers their upgrade, reads frames and writes each connection's output buffer; the public
 * methods only change shared state under the mutex and then, where the loop must react, wake it
 * through an eventfd. A connection moves from handshake to open to closing, and a descriptor of -1
 * marks it as dead until the loop removes its node. Start must come first, and the destructor
 * stops and joins the thread before it closes the descriptors that the loop uses.
 */
#include "tools/speaker-sim/push_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "push/frame.h"
#include "push/handshake.h"

namespace vexo::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kProtocol = "gabbo";

std::string ErrnoText(int code) {
  return std::system_category().message(code);
}

// State of one client socket. Before the handshake `in` collects the request head; afterwards
// bytes go straight to the frame reader. `closing` means that nothing more is read and the socket
// closes once `out` is empty.
struct Conn {
  int fd = -1;
  bool open = false;  // past the handshake
  bool closing = false;
  std::string in;
  std::string out;
  push::FrameReader reader{push::FrameReaderOptions{true, 1024 * 1024}};
  // Served strictly from the front, so after the delay is lowered a new pong still waits behind an
  // older one with a later due time.
  std::deque<std::pair<Clock::time_point, std::string>> pongs;  // due time, payload
};

}  // namespace

struct SimPushServer::Impl {
  explicit Impl(std::string b) : banner(std::move(b)) {}

  quonkit::Error ListenLocked();
  void CloseConnLocked(Conn& c);
  void Serve(std::stop_token stop);
  void OnReadable(Conn& c);
  void Flush(Conn& c);
  // Makes a waiting poll return. The eventfd adds up its writes, so several wakes before the loop
  // runs are cleared by one read.
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof(one));
  }

  const std::string banner;
  // -1 if it could not be created; Start checks this, as a constructor cannot return an error.
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::string address;

  // Guards everything below; the serving thread holds it except while it waits in poll.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Holds the requested port until the socket is bound, then the actual one.
  int port = 0;
  int listenFd = -1;
  bool refusing = false;
  bool answerPings = true;
  milliseconds pongDelay{0};
  int pings = 0;
  // A list, because the loop keeps pointers to its elements while accept appends new ones; a
  // vector could move them.
  std::list<Conn> conns;
  std::vector<SimPushHandshake> handshakes;

  // Declared last and so destroyed first, before the members that its function uses.
  std::jthread thread;
};

// Opens the listening socket on `address` and `port` and stores the bound port. Starting with port
// 0 thus fixes the number the kernel chose, and a later call from SetRefusing listens on that same
// port again.
quonkit::Error SimPushServer::Impl::ListenLocked() {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return quonkit::Error("push server: bad address " + address + ": " + gai_strerror(rc));
  }
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int yes = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
      bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    // Saved first, since the clean-up calls below may overwrite errno.
    const int code = errno;
    freeaddrinfo(res);
    if (fd >= 0) {
      close(fd);
    }
    return quonkit::Error("push server: cannot listen on " + address + ":" + service + ": " +
                          ErrnoText(code));
  }
  freeaddrinfo(res);
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listenFd = fd;
  return {};
}

// Closes the socket but leaves the node in the list: the serving thread may be in poll with a
// pointer to it, and only that thread erases nodes.
void SimPushServer::Impl::CloseConnLocked(Conn& c) {
  if (c.fd >= 0) {
    close(c.fd);
    c.fd = -1;
  }
  c.open = false;
}

void SimPushServer::Impl::Flush(Conn& c) {
  while (c.fd >= 0 && !c.out.empty()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error here instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket's buffer is full. The rest stays in `out`, and Serve asks poll for POLLOUT
      // while it is not empty.
      return;
    } else {
      CloseConnLocked(c);
    }
  }
  if (c.fd >= 0 && c.closing && c.out.empty()) {
    CloseConnLocked(c);
  }
}

void SimPushServer::Impl::OnReadable(Conn& c) {
  char buf[16 * 1024];
  while (c.fd >= 0 && !c.closing) {
    const ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    // 0 means that the peer has closed its side, below 0 is a real error; both end the connection.
    if (n <= 0) {
      CloseConnLocked(c);
      return;
    }
    std::string_view bytes(buf, static_cast<std::size_t>(n));
    std::string early;  // frames that came with the upgrade request
    if (!c.open) {
      c.in.append(bytes);
      const push::ClientHello hello = push::ReadClientRequest(c.in);
      if (hello.state == push::HeadState::kIncomplete) {
        // The request head may arrive in pieces, so keep what is there and read on.
        continue;
      }
      const bool gabbo = std::find(hello.protocols.begin(), hello.protocols.end(), kProtocol) !=
                         hello.protocols.end();
      if (hello.state == push::HeadState::kFailed || !gabbo) {
        spdlog::debug("push server: upgrade refused: {}",
                      hello.err ? hello.err.Text() : "subprotocol gabbo not offered");
        c.out += "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        c.closing = true;
        Flush(c);
        return;
      }
      // Answer and banner are queued before `open` is set, and the mutex is held throughout, so no
      // broadcast can slip in ahead of the banner.
      c.out += push::WriteServerAnswer(hello.key, kProtocol);
      c.out += push::EncodeFrame(push::Opcode::kText, banner);
      c.open = true;
      handshakes.push_back({hello.path, hello.protocols, hello.userAgent});
      changed.notify_all();
      // Bytes behind the request head are already frames. They are copied out before `in` is
      // cleared, and `bytes` then views the copy, which has to outlive this block.
      early = c.in.substr(hello.headBytes);
      c.in.clear();
      bytes = early;
    }
    std::vector<push::FrameEvent> events;
    const quonkit::Error err = c.reader.Read(bytes, events);
    for (auto& ev : events) {
      if (ev.opcode == push::Opcode::kPing) {
        ++pings;
        if (answerPings) {
          // Only queued here, even with no delay; Serve sends it at the top of its next round.
          // With answers switched off the ping is still counted.
          c.pongs.emplace_back(Clock::now() + pongDelay, ev.payload);
        }
      } else if (ev.opcode == push::Opcode::kClose) {
        // Echoes the client's close code, or sends an empty payload if the client gave none.
        c.out += push::EncodeFrame(push::Opcode::kClose,
                                   ev.closeCode != 0 ? push::ClosePayload(ev.closeCode) : "");
        c.closing = true;
      }
    }
    // Skipped when a close frame is already being answered, so that the client gets only one.
    if (err && !c.closing) {
      spdlog::debug("push server: bad frame from client: {}", err.Text());
      c.out +=
          push::EncodeFrame(push::Opcode::kClose, push::ClosePayload(c.reader.FaultCloseCode()));
      c.closing = true;
    }
    Flush(c);
  }
}

// The serving loop. Each round sends due pongs, drops dead connections, rebuilds the poll list and
// waits without the mutex. After the wait the state may have changed, so descriptors are compared
// again before use.
void SimPushServer::Impl::Serve(std::stop_token stop) {
  std::vector<pollfd> fds;
  std::vector<Conn*> owners;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // Send the pongs that are due, forget closed connections.
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> nextPong;
    for (Conn& c : conns) {
      while (c.fd >= 0 && !c.pongs.empty() && c.pongs.front().first <= now) {
        c.out += push::EncodeFrame(push::Opcode::kPong, c.pongs.front().second);
        c.pongs.pop_front();
      }
      if (!c.pongs.empty()) {
        nextPong = std::min(nextPong.value_or(c.pongs.front().first), c.pongs.front().first);
      }
      Flush(c);
    }
    const auto before = conns.size();
    conns.remove_if([](const Conn& c) { return c.fd < 0; });
    if (conns.size() != before) {
      changed.notify_all();
    }

    // Slot 0 is the wake descriptor; `owners` runs parallel to `fds`, with null for a slot that is
    // not a connection.
    fds.assign(1, pollfd{wakeFd, POLLIN, 0});
    owners.assign(1, nullptr);
    if (listenFd >= 0) {
      fds.push_back({listenFd, POLLIN, 0});
      owners.push_back(nullptr);
    }
    for (Conn& c : conns) {
      // A closing connection only waits to write out its last bytes.
      const short events = c.closing ? POLLOUT : (c.out.empty() ? POLLIN : POLLIN | POLLOUT);
      fds.push_back({c.fd, events, 0});
      owners.push_back(&c);
    }
    int timeout = 1000;
    if (nextPong) {
      // Rounded up: with 0.4 ms left a timeout of 0 would spin until the pong is due, while 1 ms
      // wakes once. The cap means the loop looks again at least each second.
      timeout = static_cast<int>(
          std::clamp<long long>(std::chrono::ceil<milliseconds>(*nextPong - now).count(), 0, 1000));
    }
    lock.unlock();
    const int n = poll(fds.data(), fds.size(), timeout);
    lock.lock();
    // Timed out or interrupted. Going back to the top is what sends a pong that has become due.
    if (n <= 0) {
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t r = read(wakeFd, &count, sizeof(count));
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      Conn* c = owners[i];
      if (c == nullptr) {
        // The listening socket, unless it was closed or replaced meanwhile.
        if (fds[i].fd != listenFd) {
          continue;
        }
        // The socket does not block, so accept until it reports no more. New connections join the
        // poll list in the next round.
        while (true) {
          const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) {
            break;
          }
          conns.emplace_back().fd = fd;
        }
        continue;
      }
      // A connection dropped meanwhile keeps its node (removed at the loop's top) with fd -1.
      if (c->fd != fds[i].fd) {
        continue;
      }
      if ((fds[i].revents & POLLOUT) != 0) {
        Flush(*c);
      }
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        OnReadable(*c);
      }
    }
  }
  for (Conn& c : conns) {
    CloseConnLocked(c);
  }
  conns.clear();
  if (listenFd >= 0) {
    close(listenFd);
    listenFd = -1;
  }
}

SimPushServer::SimPushServer(std::string banner)
    : impl_(std::make_unique<Impl>(std::move(banner))) {}

// Order matters: request the stop, wake the loop out of poll, join, and only then close what the
// loop was using. After a normal run the loop has closed the listening socket itself.
SimPushServer::~SimPushServer() {
  if (impl_->thread.joinable()) {
    impl_->thread.request_stop();
    impl_->Wake();
    impl_->thread.join();
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->listenFd >= 0) {
    close(impl_->listenFd);
  }
  if (impl_->wakeFd >= 0) {
    close(impl_->wakeFd);
  }
}

quonkit::Error SimPushServer::Start(const std::string& address, int port) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.thread.joinable()) {
    return quonkit::Error("push server already started");
  }
  if (s.wakeFd < 0) {
    return quonkit::Error("push server: eventfd: " + ErrnoText(errno));
  }
  s.address = address;
  s.port = port;
  if (quonkit::Error err = s.ListenLocked()) {
    return err;
  }
  // Started only after listening has succeeded, so a failed Start leaves no thread and can be
  // tried again. The new thread waits for the mutex until this function returns.
  s.thread = std::jthread([&s](std::stop_token stop) { s.Serve(stop); });
  return {};
}

int SimPushServer::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

void SimPushServer::Broadcast(const std::string& text) {
  SendRaw(push::EncodeFrame(push::Opcode::kText, text));
}

void SimPushServer::SendRaw(const std::string& bytes) {
  {
    std::lock_guard lock(impl_->mu);
    for (Conn& c : impl_->conns) {
      // Skips clients still in their handshake, whose answer must come first, and closing ones, to
      // which nothing may follow the close frame.
      if (c.open && !c.closing) {
        c.out += bytes;
      }
    }
  }
  impl_->Wake();
}

void SimPushServer::DropAll() {
  {
    std::lock_guard lock(impl_->mu);
    for (Conn& c : impl_->conns) {
      impl_->CloseConnLocked(c);
    }
  }
  impl_->Wake();
}

quonkit::Error SimPushServer::SetRefusing(bool refusing) {
  quonkit::Error err;
  {
    std::lock_guard lock(impl_->mu);
    // No change, no effect: repeating the current setting neither drops connections nor opens a
    // second socket.
    if (refusing == impl_->refusing) {
      return {};
    }
    impl_->refusing = refusing;
    if (refusing) {
      if (impl_->listenFd >= 0) {
        close(impl_->listenFd);
        impl_->listenFd = -1;
      }
      for (Conn& c : impl_->conns) {
        impl_->CloseConnLocked(c);
      }
    } else {
      err = impl_->ListenLocked();
    }
  }
  impl_->Wake();
  return err;
}

bool SimPushServer::Refusing() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusing;
}

// Applies to pings read from now on; pongs already queued keep their due time.
void SimPushServer::SetPongs(bool answerPings, std::chrono::milliseconds pongDelay) {
  std::lock_guard lock(impl_->mu);
  impl_->answerPings = answerPings;
  impl_->pongDelay = pongDelay;
}

int SimPushServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                        [](const Conn& c) { return c.fd >= 0 && c.open; }));
}

bool SimPushServer::WaitForConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The loop signals `changed` after a handshake and after removing dead connections. The match is
  // exact, so more than n connections also keep this waiting.
  return impl_->changed.wait_for(lock, timeout, [&] {
    return std::count_if(impl_->conns.begin(), impl_->conns.end(),
                         [](const Conn& c) { return c.fd >= 0 && c.open; }) == n;
  });
}

std::vector<SimPushHandshake> SimPushServer::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

bool SimPushServer::WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Handshakes are never removed from the list, so clients that have since disconnected still
  // count.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->handshakes.size() >= n; });
}

int SimPushServer::PingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

}  // namespace vexo::tools
