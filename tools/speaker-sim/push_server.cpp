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
#include "tools/speaker-sim/hostile.h"

namespace vexo::tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kProtocol = "gabbo";

std::string ErrnoText(int code) {
  return std::system_category().message(code);
}

// Pongs waiting for their delay, per connection: a client that pings faster than the delay
// loses its oldest pongs rather than growing the queue.
constexpr std::size_t kMaxPendingPongs = 64;
// Pings queued at once by a flood without interval: enough to keep the socket full, few enough
// that the queue never holds much more than the socket takes.
constexpr std::size_t kFloodBatch = 64;
// Handshakes kept for Handshakes(): a soak that reconnects all day must not grow the list.
constexpr std::size_t kKeptHandshakes = 1000;

struct Conn {
  int fd = -1;
  bool open = false;  // past the handshake
  bool closing = false;
  bool overflowed = false;
  std::string in;
  std::string out;
  push::FrameReader reader{push::FrameReaderOptions{true, 1024 * 1024}};
  std::deque<std::pair<Clock::time_point, std::string>> pongs;  // due time, payload
  Clock::time_point nextPing{};
  Clock::time_point nextTrickle{};
};

}  // namespace

struct SimPushServer::Impl {
  explicit Impl(std::string b) : banner(std::move(b)) {}

  quonkit::Error ListenLocked();
  void CloseConnLocked(Conn& c, bool reset = false);
  void CloseListenerLocked();
  // Queues `bytes` on `c`, dropping a client that has left kMaxOutBytes unread.
  void QueueLocked(Conn& c, std::string_view bytes);
  bool Flooding(const Conn& c) const { return flood && c.open && !c.closing; }
  void Serve(std::stop_token stop);
  void OnReadable(Conn& c);
  void Flush(Conn& c);
  // Pongs and flood pings that are due; returns when the next one is.
  std::optional<Clock::time_point> QueueDue(Conn& c, Clock::time_point now);
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof(one));
  }

  const std::string banner;
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  // Guards everything below; the serving thread holds it except while it waits in poll.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string address;
  int port = 0;
  int listenFd = -1;
  bool refusing = false;
  bool answerPings = true;
  milliseconds pongDelay{0};
  int pings = 0;
  long long pingsSent = 0;
  std::optional<SimPingFlood> flood;
  std::optional<SimTrickle> trickle;
  std::string onConnect;
  bool onConnectClose = false;
  std::list<Conn> conns;
  std::deque<SimPushHandshake> handshakes;  // the last kKeptHandshakes
  std::size_t handshakeCount = 0;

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

void SimPushServer::Impl::CloseConnLocked(Conn& c, bool reset) {
  if (c.fd >= 0) {
    if (reset) {
      // A zero linger time makes close() send a reset instead of an orderly end.
      const linger hard{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    close(c.fd);
    c.fd = -1;
  }
  c.open = false;
}

void SimPushServer::Impl::CloseListenerLocked() {
  if (listenFd >= 0) {
    close(listenFd);
    listenFd = -1;
  }
}

void SimPushServer::Impl::QueueLocked(Conn& c, std::string_view bytes) {
  if (c.fd < 0) {
    return;
  }
  if (c.out.size() + bytes.size() > kMaxOutBytes) {
    if (!c.overflowed) {
      spdlog::warn("push server: a client left {} bytes unread; connection dropped", c.out.size());
    }
    c.overflowed = true;
    CloseConnLocked(c);
    return;
  }
  c.out += bytes;
}

void SimPushServer::Impl::Flush(Conn& c) {
  while (c.fd >= 0 && !c.out.empty()) {
    std::size_t len = c.out.size();
    if (trickle) {
      const auto now = Clock::now();
      if (now < c.nextTrickle) {
        return;
      }
      len = std::min(len, std::max<std::size_t>(trickle->bytes, 1));
      c.nextTrickle = now + trickle->interval;
    }
    const ssize_t n = send(c.fd, c.out.data(), len, MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      CloseConnLocked(c);
    }
  }
  if (c.fd >= 0 && c.closing && c.out.empty()) {
    CloseConnLocked(c);
  }
}

std::optional<Clock::time_point> SimPushServer::Impl::QueueDue(Conn& c, Clock::time_point now) {
  std::optional<Clock::time_point> next;
  while (c.fd >= 0 && !c.pongs.empty() && c.pongs.front().first <= now) {
    QueueLocked(c, push::EncodeFrame(push::Opcode::kPong, c.pongs.front().second));
    c.pongs.pop_front();
  }
  if (!c.pongs.empty()) {
    next = c.pongs.front().first;
  }
  if (c.fd < 0 || !Flooding(c)) {
    return next;
  }
  const std::string ping = hostile::Ping(flood->payloadBytes);
  if (flood->interval.count() == 0) {
    // As fast as the connection takes them: top the queue up whenever it ran dry.
    if (c.out.empty()) {
      for (std::size_t i = 0; i < kFloodBatch; ++i) {
        QueueLocked(c, ping);
      }
      pingsSent += kFloodBatch;
    }
    return next;
  }
  if (now >= c.nextPing) {
    QueueLocked(c, ping);
    ++pingsSent;
    c.nextPing = now + flood->interval;
  }
  return std::min(next.value_or(c.nextPing), c.nextPing);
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
      c.out += push::WriteServerAnswer(hello.key, kProtocol);
      c.out += push::EncodeFrame(push::Opcode::kText, banner);
      c.out += onConnect;
      c.closing = onConnectClose;
      c.open = true;
      handshakes.push_back({hello.path, hello.protocols, hello.userAgent});
      if (handshakes.size() > kKeptHandshakes) {
        handshakes.pop_front();
      }
      ++handshakeCount;
      changed.notify_all();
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
          if (c.pongs.size() >= kMaxPendingPongs) {
            c.pongs.pop_front();
          }
          c.pongs.emplace_back(Clock::now() + pongDelay, ev.payload);
        }
      } else if (ev.opcode == push::Opcode::kClose) {
        QueueLocked(c,
                    push::EncodeFrame(push::Opcode::kClose,
                                      ev.closeCode != 0 ? push::ClosePayload(ev.closeCode) : ""));
        c.closing = true;
      }
    }
    if (err && !c.closing) {
      spdlog::debug("push server: bad frame from client: {}", err.Text());
      QueueLocked(c, push::EncodeFrame(push::Opcode::kClose,
                                       push::ClosePayload(c.reader.FaultCloseCode())));
      c.closing = true;
    }
    Flush(c);
  }
}

void SimPushServer::Impl::Serve(std::stop_token stop) {
  std::vector<pollfd> fds;
  std::vector<Conn*> owners;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // Queue the pongs and flood pings that are due and send what may go, then forget closed
    // connections.
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> wake;
    auto wakeAt = [&wake](Clock::time_point t) { wake = std::min(wake.value_or(t), t); };
    for (Conn& c : conns) {
      if (auto due = QueueDue(c, now)) {
        wakeAt(*due);
      }
      Flush(c);
      if (c.fd >= 0 && trickle && !c.out.empty()) {
        wakeAt(c.nextTrickle);
      }
      if (c.fd >= 0 && Flooding(c) && flood->interval.count() == 0 && c.out.empty()) {
        wakeAt(now);  // the socket took the whole batch: top it up at once
      }
    }
    const auto before = conns.size();
    conns.remove_if([](const Conn& c) { return c.fd < 0; });
    if (conns.size() != before) {
      changed.notify_all();
    }

    fds.assign(1, pollfd{wakeFd, POLLIN, 0});
    owners.assign(1, nullptr);
    if (listenFd >= 0) {
      fds.push_back({listenFd, POLLIN, 0});
      owners.push_back(nullptr);
    }
    for (Conn& c : conns) {
      // A closing connection only waits to write out its last bytes, a flooded one is not
      // read, and trickled output waits for its timer rather than for room in the socket.
      short events = (c.closing || Flooding(c)) ? 0 : POLLIN;
      if (!c.out.empty() && !trickle) {
        events |= POLLOUT;
      }
      fds.push_back({c.fd, events, 0});
      owners.push_back(&c);
    }
    int timeout = 1000;
    if (wake) {
      timeout = static_cast<int>(
          std::clamp<long long>(std::chrono::ceil<milliseconds>(*wake - now).count(), 0, 1000));
    }
    lock.unlock();
    const int n = poll(fds.data(), fds.size(), timeout);
    lock.lock();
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
      // A connection flooded since the poll began is not read any more either: a broken link
      // only ends it.
      const bool unread = c->closing || Flooding(*c);
      if ((fds[i].revents & (POLLHUP | POLLERR)) != 0 && unread) {
        CloseConnLocked(*c);
      } else if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !unread) {
        OnReadable(*c);
      }
    }
  }
  for (Conn& c : conns) {
    CloseConnLocked(c);
  }
  conns.clear();
  CloseListenerLocked();
}

SimPushServer::SimPushServer(std::string banner)
    : impl_(std::make_unique<Impl>(std::move(banner))) {}

SimPushServer::~SimPushServer() {
  if (impl_->thread.joinable()) {
    impl_->thread.request_stop();
    impl_->Wake();
    impl_->thread.join();
  }
  std::lock_guard lock(impl_->mu);
  impl_->CloseListenerLocked();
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

std::string SimPushServer::Address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->address;
}

void SimPushServer::Broadcast(const std::string& text) {
  SendRaw(push::EncodeFrame(push::Opcode::kText, text));
}

void SimPushServer::SendRaw(const std::string& bytes, bool closeAfter) {
  {
    std::lock_guard lock(impl_->mu);
    for (Conn& c : impl_->conns) {
      if (c.open && !c.closing) {
        impl_->QueueLocked(c, bytes);
        c.closing = closeAfter;
      }
    }
  }
  impl_->Wake();
}

void SimPushServer::SetOnConnect(std::string bytes, bool closeAfter) {
  std::lock_guard lock(impl_->mu);
  impl_->onConnect = std::move(bytes);
  impl_->onConnectClose = closeAfter;
}

void SimPushServer::DropAll(bool reset) {
  {
    std::lock_guard lock(impl_->mu);
    for (Conn& c : impl_->conns) {
      impl_->CloseConnLocked(c, reset);
    }
  }
  impl_->Wake();
}

quonkit::Error SimPushServer::SetRefusing(bool refusing) {
  quonkit::Error err;
  {
    std::lock_guard lock(impl_->mu);
    if (refusing == impl_->refusing) {
      return {};
    }
    impl_->refusing = refusing;
    if (refusing) {
      impl_->CloseListenerLocked();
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

void SimPushServer::Release(const std::string& address) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->CloseListenerLocked();
    for (Conn& c : impl_->conns) {
      impl_->CloseConnLocked(c);
    }
    impl_->address = address;
  }
  impl_->Wake();
}

quonkit::Error SimPushServer::Relisten() {
  quonkit::Error err;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->refusing || impl_->listenFd >= 0) {
      return {};
    }
    err = impl_->ListenLocked();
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
  return {impl_->handshakes.begin(), impl_->handshakes.end()};
}

std::size_t SimPushServer::HandshakeCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakeCount;
}

bool SimPushServer::WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->handshakeCount >= n; });
}

int SimPushServer::PingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

void SimPushServer::SetPingFlood(std::optional<SimPingFlood> flood) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->flood = flood;
  }
  impl_->Wake();
}

void SimPushServer::SetTrickle(std::optional<SimTrickle> trickle) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->trickle = trickle;
  }
  impl_->Wake();
}

long long SimPushServer::PingsSent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pingsSent;
}

}  // namespace vexo::tools
