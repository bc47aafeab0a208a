/*
 * Keeps push connections to many speakers on one thread, using non-blocking sockets and poll.
 * Handles never touch a connection: they queue commands, and each pass of the thread applies
 * these, then runs the timers, then serves the sockets that are ready. A link moves from waiting
 * through connecting and handshaking to open, and End takes it back to waiting with a planned
 * retry. Events reach the owner through a slot shared by handle and link, whose mutex lets a
 * closing handle cut them off. Removing a link or stopping the service closes sockets without an
 * event.
 */
#include "push/push_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "push/frame.h"
#include "push/handshake.h"
#include "utils/ip_endpoint.h"

namespace vexo::push {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The texts are literals, so the returned view stays valid. The last return is for a value that is
// none of the enumerators.
std::string_view DisconnectReasonText(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::kRefused:
      return "refused";
    case DisconnectReason::kTimedOut:
      return "timed out";
    case DisconnectReason::kUnreachable:
      return "unreachable";
    case DisconnectReason::kClosedByPeer:
      return "closed by peer";
    case DisconnectReason::kProtocolError:
      return "protocol error";
    case DisconnectReason::kClosedLocally:
      return "closed locally";
  }
  return "unknown";
}

namespace internal {

// The owner's sink and whether the owner still wants events. The service thread calls the sink
// with `mu` held, so a handle that clears `alive` under `mu` knows no call is running or will
// follow. Recursive, so that a sink may destroy its own handle.
struct SinkSlot {
  explicit SinkSlot(PushSink s) : sink(std::move(s)) {}
  std::recursive_mutex mu;
  PushSink sink;
  bool alive = true;
};

}  // namespace internal

namespace {

// Reads per readiness of one socket, so one busy speaker cannot hold up the others.
constexpr int kReadsPerWakeup = 16;
// One buffer of this size serves all links, since one thread does all the reading. With 16 reads
// per wake-up a link takes at most 256 KiB before the next one has its turn.
constexpr std::size_t kReadBytes = 16 * 1024;
// No poll waits longer, so a clock that jumps cannot park the thread for long.
constexpr milliseconds kMaxPollWait{60000};

std::string ErrnoText(int code) {
  return std::system_category().message(code);
}

// Uses the largest unit that divides the duration evenly: 120000 gives "2 min", 90000 gives "90
// s", 1500 gives "1500 ms". Zero is kept apart because it divides by everything and would read "0
// min".
std::string FormatDuration(milliseconds d) {
  const auto ms = d.count();
  if (ms != 0 && ms % 60000 == 0) {
    return std::to_string(ms / 60000) + " min";
  }
  if (ms != 0 && ms % 1000 == 0) {
    return std::to_string(ms / 1000) + " s";
  }
  return std::to_string(ms) + " ms";
}

// The socket address of an IP literal, or nullopt for anything else or a port out of range.
std::optional<utils::IpEndpoint> ParseEndpoint(const std::string& ip, int port) {
  if (port < 1 || port > 65535) {
    return std::nullopt;
  }
  return utils::ParseIpEndpoint(ip, static_cast<std::uint16_t>(port));
}

// How a failed connect, read or write reads to the owner.
DisconnectReason Classify(int code) {
  // The result also steers the retry: a refusal from a reachable speaker leads to the long fixed
  // wait, the other reasons to the growing back-off.
  switch (code) {
    case ECONNREFUSED:
      return DisconnectReason::kRefused;
    case ETIMEDOUT:
      return DisconnectReason::kTimedOut;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return DisconnectReason::kClosedByPeer;
    default:
      return DisconnectReason::kUnreachable;
  }
}

// A link has a socket in each state but kWaiting. End is the way back to kWaiting.
enum class State { kWaiting, kConnecting, kHandshaking, kOpen };

// One speaker's connection, as the service thread keeps it. Only that thread touches it once
// it has been handed over.
struct Link {
  // Filled in by Open on the caller's thread before the link is queued; the queue then hands it
  // over.
  std::uint64_t id = 0;
  std::string label;
  std::string ip;
  int port = kPushPort;
  std::shared_ptr<internal::SinkSlot> slot;

  // What the owner last said about the speaker, not what the connection shows. It selects the
  // back-off limit and whether a refusal counts as a missing push channel.
  bool reachable = true;
  State state = State::kWaiting;
  int fd = -1;
  Clock::time_point retryAt{};   // kWaiting
  // Set once per attempt, so connecting and handshaking share one time limit.
  Clock::time_point giveUpAt{};  // kConnecting, kHandshaking
  Clock::time_point nextPing{};  // kOpen
  // Moved forward by any bytes on an open connection, even part of a frame, not just by pongs.
  Clock::time_point lastHeard{};
  // Failed attempts (and connections closed on bad input) since the last sound connection.
  int failures = 0;
  // Waiting out the long retry after the speaker refused while it answered HTTP.
  bool noChannel = false;
  // Outlives `noChannel`, which other failures clear, so the missing channel is logged once until
  // a connection opens or the address changes.
  bool noChannelLogged = false;
  std::string key;
  // Frames are appended whole and removed as the socket takes them, so a partly sent frame is
  // finished before the next one begins.
  std::string out;  // bytes waiting for the socket
  std::string in;   // the handshake answer so far
  std::optional<FrameReader> reader;
};

// A request from a handle. `flag` belongs to kReachable, `text` is the new address or the reason
// for a reconnect, and `link` is set for kAdd alone.
struct Command {
  enum class Kind { kAdd, kRemove, kReachable, kAddress, kReconnect };
  Kind kind = Kind::kRemove;
  std::uint64_t id = 0;
  bool flag = false;
  std::string text;
  std::unique_ptr<Link> link;
};

}  // namespace

namespace internal {

// What the handles and the service thread share: the command queue and its wake-up, under
// `mu`. Everything below "service thread only" is touched by the service thread alone.
class PushCore {
 public:
  explicit PushCore(PushOptions options)
      : options_(std::move(options)), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd_ < 0) {
      wakeError_ = ErrnoText(errno);
    }
  }
  ~PushCore() {
    // Run has already emptied the map if it ran to its end. The wake-up descriptor is closed here
    // and not in Run because handles share this object and may outlive the service thread.
    for (auto& [id, link] : links_) {
      CloseSocket(*link);
    }
    if (wakeFd_ >= 0) {
      close(wakeFd_);
    }
  }
  PushCore(const PushCore&) = delete;
  PushCore& operator=(const PushCore&) = delete;

  const std::string& WakeError() const { return wakeError_; }
  std::uint64_t NextId() { return ++lastId_; }
  // Lets Close recognise that it may be running inside a sink, since sinks are called on this
  // thread.
  bool OnServiceThread() const { return serviceThread_.load() == std::this_thread::get_id(); }

  // Queues a command for the service thread. Dropped once the thread has ended.
  void Post(Command command) {
    {
      // `stopped_` is checked under the same lock that Run takes to set it, so a command is either
      // swapped out by the thread or dropped here, never left behind in the queue.
      std::lock_guard lock(mu_);
      if (stopped_) {
        return;  // the command (and any link in it) is released on return
      }
      commands_.push_back(std::move(command));
    }
    // After the push, so the woken thread finds the command, and outside the lock, so it does not
    // wake just to wait for it.
    Wake();
  }

  void Wake() {
    const std::uint64_t one = 1;
    // Fails only when the counter is saturated, and then the thread is awake anyway.
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof(one));
  }

  void Run(std::stop_token stop);

 private:
  void ApplyCommands(Clock::time_point now);
  void Apply(Command& command, Clock::time_point now);
  void OnTimers(Link& link, Clock::time_point now);
  void OnReady(Link& link, short revents, Clock::time_point now);
  Clock::time_point Deadline(const Link& link) const;

  void StartAttempt(Link& link, Clock::time_point now);
  void BeginHandshake(Link& link, Clock::time_point now);
  void OnOpen(Link& link, std::string_view leftover, Clock::time_point now);
  // Write what is queued; false when the connection failed meanwhile.
  bool Flush(Link& link, Clock::time_point now);
  void ReadAvailable(Link& link, Clock::time_point now);
  // Takes bytes of an open connection; false when the connection was closed.
  bool OnBytes(Link& link, std::string_view bytes, Clock::time_point now);
  void QueueFrame(Link& link, Opcode opcode, std::string_view payload);
  // Ends the connection or attempt: closes the socket, tells the owner, logs, plans the retry.
  void End(Link& link, DisconnectReason reason, const std::string& detail, Clock::time_point now);
  void ScheduleRetry(Link& link, DisconnectReason reason, bool wasOpen, Clock::time_point now);
  void CloseSocket(Link& link);
  void Deliver(Link& link, PushEvent event);
  MaskKey NewMask();

  const PushOptions options_;
  const int wakeFd_;
  std::string wakeError_;
  std::atomic<std::uint64_t> lastId_{0};
  std::atomic<std::thread::id> serviceThread_{};

  std::mutex mu_;
  std::vector<Command> commands_;
  bool stopped_ = false;

  // Service thread only.
  std::map<std::uint64_t, std::unique_ptr<Link>> links_;
  std::mt19937_64 random_{std::random_device{}()};
  std::array<char, kReadBytes> readBuf_{};
};

// The loop of the service thread. The order within a pass matters: commands and timers may open or
// close sockets, so the poll set is built after both.
void PushCore::Run(std::stop_token stop) {
  serviceThread_.store(std::this_thread::get_id());
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  while (!stop.stop_requested()) {
    Clock::time_point now = Clock::now();
    ApplyCommands(now);
    for (auto& [id, link] : links_) {
      OnTimers(*link, now);
    }

    // Entry 0 is the wake-up descriptor with a dummy id. `fds` and `ids` grow together, so an
    // index found in one fits the other.
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    ids.assign(1, 0);
    // The wait ends at the earliest deadline of all links. One that has already passed gives a
    // zero wait; a negative timeout would make poll block without limit.
    Clock::time_point wakeAt = now + kMaxPollWait;
    for (auto& [id, link] : links_) {
      wakeAt = std::min(wakeAt, Deadline(*link));
      if (link->fd < 0) {
        continue;
      }
      short events = POLLIN;
      // Write readiness is asked for only while connecting or with bytes queued. An idle socket is
      // nearly always writable, and poll would return at once each time.
      if (link->state == State::kConnecting || !link->out.empty()) {
        events = static_cast<short>(link->state == State::kConnecting ? POLLOUT : POLLIN | POLLOUT);
      }
      fds.push_back(pollfd{link->fd, events, 0});
      ids.push_back(id);
    }
    // Rounded up: a wake-up before the deadline would find nothing due and spin.
    const auto wait = std::chrono::ceil<milliseconds>(std::max(wakeAt - now, Clock::duration{}));
    const int n = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno != EINTR) {
        spdlog::error("Push service: poll failed: {}", ErrnoText(errno));
      }
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      // Draining resets the counter, or poll would keep reporting it. It happens before the next
      // pass takes the queue, so a command posted in between is either taken then or wakes the
      // next poll.
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t r = read(wakeFd_, &count, sizeof(count));
    }
    now = Clock::now();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      // Links are removed only by commands, which are applied at the top of the loop.
      if (auto it = links_.find(ids[i]); it != links_.end() && it->second->fd == fds[i].fd) {
        OnReady(*it->second, fds[i].revents, now);
      }
    }
  }

  // Declared outside the locked block so that dropped commands, with their links and possibly
  // sinks, are destroyed after the lock is released.
  std::vector<Command> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(commands_);
  }
  for (auto& [id, link] : links_) {
    CloseSocket(*link);
  }
  links_.clear();
}

void PushCore::ApplyCommands(Clock::time_point now) {
  // The queue is swapped out so that no command runs under `mu_`. Applying one can call a sink,
  // and a sink may post again, which would deadlock on this mutex. What it posts is handled in the
  // next pass.
  std::vector<Command> commands;
  {
    std::lock_guard lock(mu_);
    commands.swap(commands_);
  }
  for (Command& command : commands) {
    Apply(command, now);
  }
}

void PushCore::Apply(Command& command, Clock::time_point now) {
  if (command.kind == Command::Kind::kAdd) {
    // The reference is taken before the pointer moves into the map; the link itself stays where it
    // is, so the reference remains valid.
    Link& link = *command.link;
    links_[command.id] = std::move(command.link);
    StartAttempt(link, now);
    return;
  }
  auto it = links_.find(command.id);
  // A command can arrive for a link that is already gone; it is ignored.
  if (it == links_.end()) {
    return;
  }
  Link& link = *it->second;
  switch (command.kind) {
    case Command::Kind::kAdd:
      break;
    case Command::Kind::kRemove:
      // No event is delivered: kRemove comes from a handle that has already cleared `alive`.
      CloseSocket(link);
      links_.erase(it);
      break;
    case Command::Kind::kReachable: {
      const bool cameBack = command.flag && !link.reachable;
      link.reachable = command.flag;
      // Only a change from unreachable to reachable cuts the wait short. A speaker known to lack a
      // push channel keeps its long wait. The timers run later in the same pass with the same
      // `now`, so the attempt starts at once.
      if (cameBack && link.state == State::kWaiting && !link.noChannel) {
        link.failures = 0;
        link.retryAt = std::min(link.retryAt, now);
      }
      break;
    }
    case Command::Kind::kAddress:
      // Repeating the current address leaves the connection, or the wait, undisturbed.
      if (command.text == link.ip) {
        break;
      }
      // Ended before `ip` changes, so the log names the old address. A waiting link gets no event
      // here, as its owner was told when the last connection or attempt ended.
      if (link.state != State::kWaiting) {
        End(link, DisconnectReason::kClosedLocally, "address changed to " + command.text, now);
      }
      link.ip = command.text;
      // The new address starts without the history of the old one. The attempt below begins at
      // once and ignores the retry that End planned.
      link.failures = 0;
      link.noChannel = false;
      link.noChannelLogged = false;
      StartAttempt(link, now);
      break;
    case Command::Kind::kReconnect:
      // Already between attempts, so the planned back-off stands and asking again cannot shorten
      // it.
      if (link.state == State::kWaiting) {
        break;
      }
      if (link.state == State::kOpen) {
        QueueFrame(link, Opcode::kClose, ClosePayload(kCloseInvalidData));
        // One attempt to send the close frame; what the socket does not take is discarded by End.
        Flush(link, now);
      }
      // Flush may have ended the link itself on a send error. The descriptor is then -1, and a
      // second End would report the loss twice and lengthen the back-off.
      if (link.fd >= 0) {
        End(link, DisconnectReason::kProtocolError, command.text, now);
      }
      break;
  }
}

Clock::time_point PushCore::Deadline(const Link& link) const {
  switch (link.state) {
    case State::kWaiting:
      return link.retryAt;
    case State::kConnecting:
    case State::kHandshaking:
      return link.giveUpAt;
    case State::kOpen:
      // An open link has two timers, and the thread must wake for whichever comes first.
      return std::min(link.nextPing, link.lastHeard + options_.deadAfter);
  }
  return Clock::time_point::max();
}

void PushCore::OnTimers(Link& link, Clock::time_point now) {
  switch (link.state) {
    case State::kWaiting:
      if (now >= link.retryAt) {
        StartAttempt(link, now);
      }
      return;
    case State::kConnecting:
    case State::kHandshaking:
      if (now >= link.giveUpAt) {
        End(link, DisconnectReason::kTimedOut,
            std::string(link.state == State::kConnecting ? "no connection"
                                                         : "no handshake answer") +
                " within " + FormatDuration(options_.connectTimeout),
            now);
      }
      return;
    case State::kOpen:
      // Checked before the ping, so no ping is sent on a connection that is about to be given up.
      if (now >= link.lastHeard + options_.deadAfter) {
        End(link, DisconnectReason::kTimedOut,
            "nothing heard for " + FormatDuration(options_.deadAfter), now);
        return;
      }
      if (now >= link.nextPing) {
        // Counted from now rather than from the missed time, so a delayed thread sends one ping
        // instead of a burst to catch up.
        link.nextPing = now + options_.pingInterval;
        QueueFrame(link, Opcode::kPing, {});
        Flush(link, now);
      }
      return;
  }
}

// Opens a socket and starts connecting. It may return with the link already back in kWaiting,
// since End runs on an immediate failure, so callers must not assume that an attempt is under way.
void PushCore::StartAttempt(Link& link, Clock::time_point now) {
  CloseSocket(link);
  const std::optional<utils::IpEndpoint> ep = ParseEndpoint(link.ip, link.port);
  if (!ep) {
    // Open and SetAddress check the address, so this is not reached.
    End(link, DisconnectReason::kUnreachable, "not an IP address: " + link.ip, now);
    return;
  }
  link.fd = socket(ep->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (link.fd < 0) {
    const int code = errno;
    link.state = State::kConnecting;  // so that End reports a failed attempt
    End(link, DisconnectReason::kUnreachable, "socket: " + ErrnoText(code), now);
    return;
  }
  // Pings and small updates go out at once.
  const int one = 1;
  setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  link.state = State::kConnecting;
  // Covers the connect and the handshake together; BeginHandshake does not renew it.
  link.giveUpAt = now + options_.connectTimeout;
  if (connect(link.fd, reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) == 0) {
    BeginHandshake(link, now);
    return;
  }
  // In both cases the connect goes on in the background, and poll reports the outcome as write
  // readiness to OnReady.
  if (errno == EINPROGRESS || errno == EINTR) {
    return;
  }
  const int code = errno;
  End(link, Classify(code), "connect: " + ErrnoText(code), now);
}

void PushCore::BeginHandshake(Link& link, Clock::time_point now) {
  std::array<std::uint8_t, 16> nonce{};
  // Two 64-bit draws fill the 16 bytes. A fresh key per attempt keeps an accept value from an
  // earlier attempt from matching.
  for (std::size_t i = 0; i < nonce.size(); i += 8) {
    const std::uint64_t r = random_();
    std::memcpy(nonce.data() + i, &r, 8);
  }
  link.key = NewClientKey(nonce);
  link.state = State::kHandshaking;
  link.in.clear();
  // The address passed ParseEndpoint in StartAttempt and cannot change during an attempt, because
  // a new address ends it first. The optional therefore holds a value.
  const std::string host =
      ParseEndpoint(link.ip, link.port)->host + ":" + std::to_string(link.port);
  link.out =
      WriteClientRequest({host, options_.path, options_.protocol, options_.userAgent, link.key});
  Flush(link, now);
}

// `leftover` must not point into `link.in`, which is cleared here before the bytes are used.
void PushCore::OnOpen(Link& link, std::string_view leftover, Clock::time_point now) {
  link.state = State::kOpen;
  link.in.clear();
  link.in.shrink_to_fit();
  // `false` because a server must not mask its frames. A new reader per connection also means that
  // no half message carries over from the last one.
  link.reader.emplace(FrameReaderOptions{false, options_.maxMessageBytes});
  link.lastHeard = now;
  link.nextPing = now + options_.pingInterval;
  link.noChannel = false;
  link.noChannelLogged = false;
  spdlog::info("Push channel of {} open ({}:{})", link.label, link.ip, link.port);
  PushEvent connected;
  connected.kind = PushEvent::Kind::kConnected;
  // Delivered before the leftover bytes are read, so the owner hears of the connection before its
  // first message. `failures` is left as it is: the way the connection ends decides whether it is
  // reset.
  Deliver(link, std::move(connected));
  if (!leftover.empty()) {
    OnBytes(link, leftover, now);
  }
}

void PushCore::OnReady(Link& link, short revents, Clock::time_point now) {
  if (link.state == State::kConnecting) {
    int code = 0;
    socklen_t len = sizeof(code);
    // Write readiness alone does not mean success; the result of a background connect is stored in
    // SO_ERROR.
    if (getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) {
      code = errno;
    }
    if (code != 0) {
      End(link, Classify(code), "connect: " + ErrnoText(code), now);
      return;
    }
    if ((revents & POLLOUT) != 0) {
      BeginHandshake(link, now);
    }
    // Nothing is read yet. Poll reports unread data again, so an answer that is already there is
    // picked up in the next pass.
    return;
  }
  // On failure Flush has run End and the socket is closed, so reading must not follow.
  if ((revents & POLLOUT) != 0 && !Flush(link, now)) {
    return;
  }
  // A bad descriptor would otherwise be reported by every poll: the read fails and ends it.
  if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    ReadAvailable(link, now);
  }
}

bool PushCore::Flush(Link& link, Clock::time_point now) {
  while (!link.out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      link.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full socket buffer is not a failure. The rest stays in `out`, which makes Run ask for
      // write readiness.
      return true;
    }
    const int code = errno;
    End(link, Classify(code), "send: " + ErrnoText(code), now);
    return false;
  }
  return true;
}

// Reads until the socket is empty, the link ends or the read limit is reached. Data left at the
// limit is reported again by the next poll.
void PushCore::ReadAvailable(Link& link, Clock::time_point now) {
  for (int i = 0; i < kReadsPerWakeup; ++i) {
    const ssize_t n = recv(link.fd, readBuf_.data(), readBuf_.size(), 0);
    if (n > 0) {
      // False means the link was closed and its descriptor is -1, so the loop must stop.
      if (!OnBytes(link, std::string_view(readBuf_.data(), static_cast<std::size_t>(n)), now)) {
        return;
      }
      continue;
    }
    if (n == 0) {
      End(link, DisconnectReason::kClosedByPeer,
          link.state == State::kOpen ? "connection closed by the speaker"
                                     : "connection closed during the handshake",
          now);
      return;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    }
    const int code = errno;
    End(link, Classify(code), "receive: " + ErrnoText(code), now);
    return;
  }
}

bool PushCore::OnBytes(Link& link, std::string_view bytes, Clock::time_point now) {
  if (link.state == State::kHandshaking) {
    // The answer may come in pieces, so the whole text so far is parsed again each time.
    link.in.append(bytes);
    const ServerAnswer answer = ReadServerAnswer(link.in, link.key, options_.protocol);
    if (answer.state == HeadState::kIncomplete) {
      return true;
    }
    if (answer.state == HeadState::kFailed) {
      // A web server without the push channel behind the port: as good as a refusal.
      const bool noUpgrade = answer.status != 0 && answer.status != 101;
      End(link, noUpgrade ? DisconnectReason::kRefused : DisconnectReason::kProtocolError,
          answer.err.Text(), now);
      return false;
    }
    // A copy, since OnOpen clears `link.in`. Frames sent right behind the answer would otherwise
    // be lost.
    const std::string leftover = link.in.substr(answer.headBytes);
    OnOpen(link, leftover, now);
    // The leftover bytes may have held a close frame or bad input, in which case the link is
    // already waiting again.
    return link.state == State::kOpen;
  }

  link.lastHeard = now;
  std::vector<FrameEvent> events;
  // The error is looked at after the loop, because messages completed before the fault are still
  // valid and have to be delivered.
  const quonkit::Error err = link.reader->Read(bytes, events);
  for (FrameEvent& ev : events) {
    switch (ev.opcode) {
      case Opcode::kText: {
        PushEvent text;
        text.kind = PushEvent::Kind::kText;
        text.text = std::move(ev.payload);
        Deliver(link, std::move(text));
        break;
      }
      case Opcode::kPing:
        // A pong must repeat the ping's payload. It is only queued here; the Flush at the end
        // sends all replies of this read together.
        QueueFrame(link, Opcode::kPong, ev.payload);
        break;
      case Opcode::kClose: {
        // Answers with the same code but no reason text, or with an empty payload if the speaker
        // gave no code.
        QueueFrame(link, Opcode::kClose,
                   ev.closeCode == 0 ? std::string() : ClosePayload(ev.closeCode));
        Flush(link, now);
        // Flush may have ended the link already; the test prevents a second event for the same
        // loss.
        if (link.fd >= 0) {
          End(link, DisconnectReason::kClosedByPeer,
              "speaker closed the connection" +
                  (ev.closeCode == 0 ? std::string()
                                     : " (code " + std::to_string(ev.closeCode) + ")"),
              now);
        }
        return false;
      }
      case Opcode::kBinary:
        spdlog::debug("Push channel of {}: binary message of {} bytes ignored", link.label,
                      ev.payload.size());
        break;
      default:
        break;  // a pong: hearing it was the point
    }
  }
  if (err) {
    // Tells the speaker which kind of rule it broke before the connection goes down. The reader is
    // still needed for that code, so this comes before End, which discards it.
    QueueFrame(link, Opcode::kClose, ClosePayload(link.reader->FaultCloseCode()));
    Flush(link, now);
    if (link.fd >= 0) {
      End(link, DisconnectReason::kProtocolError, err.Text(), now);
    }
    return false;
  }
  return Flush(link, now);
}

void PushCore::QueueFrame(Link& link, Opcode opcode, std::string_view payload) {
  // A client must mask each frame, and each gets its own mask.
  link.out += EncodeFrame(opcode, payload, NewMask());
}

MaskKey PushCore::NewMask() {
  const std::uint64_t r = random_();
  return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8),
          static_cast<std::uint8_t>(r >> 16), static_cast<std::uint8_t>(r >> 24)};
}

// Must run once per lost connection or failed attempt: each run delivers a disconnect event and
// plans a retry. The link stays in the map, so references to it remain valid.
void PushCore::End(Link& link, DisconnectReason reason, const std::string& detail,
                   Clock::time_point now) {
  // Read before the state is overwritten, as both the back-off and the log level depend on it.
  const bool wasOpen = link.state == State::kOpen;
  CloseSocket(link);
  link.state = State::kWaiting;
  ScheduleRetry(link, reason, wasOpen, now);
  const std::string retry = FormatDuration(
      std::chrono::ceil<milliseconds>(std::max(link.retryAt - now, Clock::duration{})));
  if (reason == DisconnectReason::kClosedLocally) {
    spdlog::debug("Push connection to {} at {}:{} ended: {}", link.label, link.ip, link.port,
                  detail);
  } else if (reason == DisconnectReason::kProtocolError) {
    spdlog::warn("Push channel of {} ({}:{}) closed on bad input: {}; retry in {}", link.label,
                 link.ip, link.port, detail, retry);
  } else if (wasOpen) {
    spdlog::info("Push channel of {} lost ({}): {}; retry in {}", link.label,
                 DisconnectReasonText(reason), detail, retry);
  } else {
    spdlog::debug("Push connection to {} at {}:{} failed ({}): {}; retry in {}", link.label,
                  link.ip, link.port, DisconnectReasonText(reason), detail, retry);
  }
  PushEvent down;
  down.kind = PushEvent::Kind::kDisconnected;
  down.reason = reason;
  down.detail = detail;
  // Comes last, when the link is already waiting with its retry planned. Whatever the sink asks
  // for is only queued and cannot change the link during this call.
  Deliver(link, std::move(down));
}

void PushCore::ScheduleRetry(Link& link, DisconnectReason reason, bool wasOpen,
                             Clock::time_point now) {
  // The host is up but nothing serves the channel, so quick retries are pointless. From an
  // unreachable speaker a refusal is treated like any other failure.
  if (reason == DisconnectReason::kRefused && link.reachable) {
    link.noChannel = true;
    link.retryAt = now + options_.refusedRetry;
    if (!link.noChannelLogged) {
      link.noChannelLogged = true;
      spdlog::info(
          "Speaker {} has no push channel ({}:{} refused); polling only, retrying every {}",
          link.label, link.ip, link.port, FormatDuration(options_.refusedRetry));
    }
    return;
  }
  link.noChannel = false;
  // A sound connection that ended starts the back-off over; one closed on bad input does not,
  // so a speaker that keeps sending garbage is not reconnected every second.
  if (wasOpen && reason != DisconnectReason::kProtocolError) {
    link.failures = 0;
  }
  const milliseconds cap =
      link.reachable ? options_.maxBackoffReachable : options_.maxBackoffUnreachable;
  milliseconds delay = options_.initialBackoff;
  // The delay doubles per failure up to the cap. With an initial 1 s and a cap of 60 s, failure
  // counts 0, 1, 2 give 1, 2, 4 s, and 6 gives 64, cut to 60. Stopping at the cap also keeps the
  // product from overflowing.
  for (int i = 0; i < link.failures && delay < cap; ++i) {
    delay *= 2;
  }
  delay = std::min(delay, cap);
  link.failures = std::min(link.failures + 1, 64);
  link.retryAt = now + delay;
}

// Can be called on a link without a socket. It drops unsent bytes, the partial answer and the
// reader together, so nothing of one connection reaches the next, but leaves the state to the
// caller.
void PushCore::CloseSocket(Link& link) {
  if (link.fd >= 0) {
    close(link.fd);
    link.fd = -1;
  }
  link.out.clear();
  link.in.clear();
  link.reader.reset();
}

void PushCore::Deliver(Link& link, PushEvent event) {
  // Held during the whole sink call, which is what makes Close wait for a running call. `mu_` is
  // not held here, so the sink is free to post commands.
  std::lock_guard lock(link.slot->mu);
  if (!link.slot->alive) {
    return;
  }
  // An exception that left the service thread would terminate the program, so a failing handler
  // costs its own event only. A slow sink, though, delays all links.
  try {
    link.slot->sink(std::move(event));
  } catch (const std::exception& e) {
    spdlog::error("Push channel of {}: event handler failed: {}", link.label, e.what());
  } catch (...) {
    spdlog::error("Push channel of {}: event handler failed", link.label);
  }
}

}  // namespace internal

PushConnection::PushConnection(std::shared_ptr<internal::PushCore> core, std::uint64_t id,
                               std::shared_ptr<internal::SinkSlot> slot)
    : core_(std::move(core)), id_(id), slot_(std::move(slot)) {}

// The moved-from handle has a null `core_`, which makes its Close do nothing.
PushConnection::PushConnection(PushConnection&& other) noexcept
    : core_(std::move(other.core_)), id_(other.id_), slot_(std::move(other.slot_)) {}

PushConnection& PushConnection::operator=(PushConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed first; otherwise it would go on running with no handle
    // left to close it.
    Close();
    core_ = std::move(other.core_);
    id_ = other.id_;
    slot_ = std::move(other.slot_);
  }
  return *this;
}

PushConnection::~PushConnection() {
  Close();
}

// From another thread this waits for a running sink call, so the caller must not hold a lock that
// the sink needs. Once it returns, no further event arrives. A second call does nothing.
void PushConnection::Close() {
  if (!core_) {
    return;
  }
  // Declared outside the locked block so that the sink, and whatever it captured, is destroyed
  // after the slot's mutex is released.
  PushSink doomed;
  {
    std::lock_guard lock(slot_->mu);
    slot_->alive = false;
    // Inside the sink the function is still running; it is released with the link instead.
    if (!core_->OnServiceThread()) {
      doomed = std::move(slot_->sink);
    }
  }
  // Posted after `alive` is cleared, so events that come up before the thread gets to the removal
  // are dropped in Deliver.
  core_->Post({Command::Kind::kRemove, id_, false, {}, nullptr});
  core_.reset();
  slot_.reset();
}

void PushConnection::SetSpeakerReachable(bool reachable) {
  if (core_) {
    core_->Post({Command::Kind::kReachable, id_, reachable, {}, nullptr});
  }
}

quonkit::Error PushConnection::SetAddress(const std::string& ip) {
  if (!core_) {
    return quonkit::Error("push connection is closed");
  }
  // Only the address is being tested, and any port in range would do; the link keeps the port it
  // was opened with.
  if (!ParseEndpoint(ip, kPushPort)) {
    return quonkit::Error("not an IP address: " + ip);
  }
  core_->Post({Command::Kind::kAddress, id_, false, ip, nullptr});
  return {};
}

void PushConnection::Reconnect(std::string why) {
  if (core_) {
    core_->Post({Command::Kind::kReconnect, id_, false, std::move(why), nullptr});
  }
}

PushService::PushService(PushOptions options)
    : core_(std::make_shared<internal::PushCore>(std::move(options))) {
  if (core_->WakeError().empty()) {
    // The thread gets a plain pointer, not a share. That is sufficient because the destructor
    // joins it before the service gives up its own share of the core.
    thread_ = std::jthread([core = core_.get()](std::stop_token stop) { core->Run(stop); });
  }
}

PushService::~PushService() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // The thread may be blocked in poll, which does not notice a stop request, so it has to be
    // woken after the request is made. This must not run inside a sink, as the thread cannot join
    // itself.
    core_->Wake();
    thread_.join();
  }
}

quonkit::Result<PushConnection> PushService::Open(PushTarget target, PushSink sink) {
  if (!core_->WakeError().empty()) {
    return {{}, quonkit::Error("push service has no wake-up channel: " + core_->WakeError())};
  }
  if (!ParseEndpoint(target.ip, target.port)) {
    return {{},
            quonkit::Error("not an IP address and port: " + target.ip + ":" +
                           std::to_string(target.port))};
  }
  if (!sink) {
    return {{}, quonkit::Error("push connection without a sink")};
  }
  // Shared by link and handle, so it outlives whichever goes first: the link may still deliver
  // while the handle closes, and the handle may outlive the service.
  auto slot = std::make_shared<internal::SinkSlot>(std::move(sink));
  auto link = std::make_unique<Link>();
  link->id = core_->NextId();
  link->label = std::move(target.label);
  link->ip = std::move(target.ip);
  link->port = target.port;
  link->reachable = target.reachable;
  link->slot = slot;
  // Saved because the link is moved away in the next statement and belongs to the service thread
  // from then on.
  const std::uint64_t id = link->id;
  core_->Post({Command::Kind::kAdd, id, false, {}, std::move(link)});
  // Returned before any attempt is made; whether the speaker answers is learned through the sink,
  // which may be called even before the caller has the handle.
  return {PushConnection(core_, id, std::move(slot)), {}};
}

}  // namespace vexo::push
