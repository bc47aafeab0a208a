/*
 * Runs the push connections of all links on one thread, without blocking on a socket. Other
 * threads hand in commands through Post; Run applies them, fires due timers, polls the sockets and
 * passes what happened to OnReady. Each occurrence becomes an Event that Drive gives to the link's
 * state machine, and Perform carries out the Actions the machine answers with, which may produce
 * further events. The generation marks which attempt an event, a socket or a report belongs to, so
 * that leftovers of an earlier attempt can be told apart. Links are handled without a lock, so the
 * code that touches them must stay on the thread of Run.
 */
#include "push/internal/push_core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "push/handshake.h"
#include "utils/ip_endpoint.h"

namespace vexo::push::internal {
namespace {

using Clock = LinkMachine::Clock;
using Event = LinkMachine::Event;
using Action = LinkMachine::Action;
using State = LinkMachine::State;
using std::chrono::milliseconds;

// Reads per readiness of one socket, so one busy speaker cannot hold up the others.
constexpr int kReadsPerWakeup = 16;
// No poll waits longer, so a clock that jumps cannot park the thread for long.
constexpr milliseconds kMaxPollWait{60000};
// The kernel's send buffer of a push socket. The adapter writes a few hundred bytes at a time,
// so a small one costs nothing and bounds what a speaker that reads nothing pins in the kernel.
constexpr int kSendBufferBytes = 16 * 1024;

std::string ErrnoText(int code) {
  return std::system_category().message(code);
}

// How a failed connect, read or write reads to the owner.
DisconnectReason Classify(int code) {
  // The reason chosen here steers the wait before the next attempt as well as the log: a refusal
  // may lead to the rare retry of BackoffOptions::refusedRetry. Codes not listed, such as
  // EHOSTUNREACH, count as unreachable.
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

// The generation is that of the attempt that failed. A close code of 0 means there is none to
// send.
Event Failed(std::uint64_t generation, DisconnectReason reason, std::string text,
             std::uint16_t closeCode = 0) {
  return {.kind = Event::Kind::kFailed,
          .generation = generation,
          .reason = reason,
          .text = std::move(text),
          .closeCode = closeCode};
}

LinkTimes Times(const PushOptions& o) {
  return {o.connectTimeout, o.pingInterval, o.deadAfter, o.writeStall};
}

// Filled by position: the order must be that of the fields of BackoffOptions. They all have the
// same type, so two swapped values would still compile.
BackoffOptions Waits(const PushOptions& o) {
  return {o.initialBackoff, o.maxBackoffReachable, o.maxBackoffUnreachable,
          o.refusedRetry,   o.maxBackoffBadInput,  o.healthyAfter};
}

}  // namespace

Link::Link(std::uint64_t linkId, PushTarget target, std::shared_ptr<SinkSlot> sinkSlot,
           const PushOptions& options)
    : id(linkId),
      label(std::move(target.label)),
      ip(std::move(target.ip)),
      port(target.port),
      slot(std::move(sinkSlot)),
      machine(Times(options), Waits(options), target.reachable, Clock::now()) {}

// The descriptor is non-blocking, so neither Wake nor the read in Run can get stuck on it. A
// failure is kept as text in wakeError_ instead of being thrown.
PushCore::PushCore(PushOptions options)
    : options_(std::move(options)), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) {
    wakeError_ = ErrnoText(errno);
  }
}

PushCore::~PushCore() {
  // Run leaves links_ empty, so this closes sockets only when links are still there without Run
  // having finished.
  for (auto& [id, link] : links_) {
    Drop(*link, 0);
  }
  if (wakeFd_ >= 0) {
    close(wakeFd_);
  }
}

void PushCore::Post(Command command) {
  {
    // stopped_ is read under the same lock under which Run sets it, so no command enters the queue
    // once Run has declared itself stopped.
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;  // the command (and any link in it) is released on return
    }
    commands_.push_back(std::move(command));
  }
  Wake();
}

void PushCore::Wake() {
  // An eventfd takes an 8-byte number and adds it to its counter, so several wake-ups before the
  // next read merge into one.
  const std::uint64_t one = 1;
  // Fails only when the counter is saturated, and then the thread is awake anyway.
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof(one));
}

// A stop request is noticed only at the top of the loop and does not interrupt poll by itself:
// without a Wake it may take up to kMaxPollWait until it is seen.
void PushCore::Run(std::stop_token stop) {
  serviceThread_.store(std::this_thread::get_id());
  std::vector<pollfd> fds;
  struct Owner {
    std::uint64_t id;
    std::uint64_t generation;
  };
  // Runs parallel to `fds`: the entry at an index says which link and attempt the descriptor at
  // that index was polled for.
  std::vector<Owner> owners;
  while (!stop.stop_requested()) {
    Clock::time_point now = Clock::now();
    // Commands come first, so a link just removed gets no timer event and a link just added has
    // its socket in this round's poll.
    ApplyCommands(now);
    for (auto& [id, link] : links_) {
      if (now >= link->machine.Deadline()) {
        Drive(*link, {.kind = Event::Kind::kTimer, .generation = link->machine.Generation()}, now);
      }
    }

    // Entry 0 is the wake-up descriptor and belongs to no link; its owner only keeps the indexes
    // equal, and the loop over the results starts at 1.
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    owners.assign(1, Owner{0, 0});
    Clock::time_point wakeAt = now + kMaxPollWait;
    for (auto& [id, link] : links_) {
      // Taken before the test for a socket, because a link that waits for its next attempt has
      // none and still needs its timer.
      wakeAt = std::min(wakeAt, link->machine.Deadline());
      if (link->fd < 0) {
        continue;
      }
      short events = POLLIN;
      // A non-blocking connect reports its end, good or bad, by making the socket writable. On an
      // open connection POLLOUT is asked for only while something waits to be sent; an idle socket
      // is nearly always writable and would make poll return at once, over and over.
      if (link->machine.GetState() == State::kConnecting) {
        events = POLLOUT;
      } else if (!link->out.empty() || link->pong) {
        events = POLLIN | POLLOUT;
      }
      fds.push_back(pollfd{link->fd, events, 0});
      owners.push_back({id, link->generation});
    }
    // Rounded up: a wake-up before the deadline would find nothing due and spin.
    const auto wait = std::chrono::ceil<milliseconds>(std::max(wakeAt - now, Clock::duration{}));
    // A negative timeout would make poll wait without limit, hence the lower bound of zero for a
    // deadline already past. With 0.4 ms left, the wait is 1 ms.
    const int n = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno != EINTR) {
        spdlog::error("Push service: poll failed: {}", ErrnoText(errno));
      }
      continue;
    }
    // Reading sets the counter back to 0; otherwise every later poll would return at once. The
    // read comes before the commands are taken at the top of the loop, so a command posted in
    // between is either taken there or raises the counter again.
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t r = read(wakeFd_, &count, sizeof(count));
    }
    // Taken anew, since poll may have slept for up to a minute and the deadlines and the inbound
    // window are reckoned from this time.
    now = Clock::now();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      // Links are removed only by commands, which are applied at the top of the loop; a socket
      // that ended meanwhile (and whose number a new one may have taken) belongs to an earlier
      // attempt.
      auto it = links_.find(owners[i].id);
      if (it != links_.end() && it->second->fd == fds[i].fd &&
          it->second->generation == owners[i].generation) {
        OnReady(*it->second, fds[i].revents, now);
      }
    }
  }

  {
    // Set before the links go, so that a Post from now on discards its command. The links are then
    // closed without a report: Drop tells the sinks nothing.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  for (auto& [id, link] : links_) {
    Drop(*link, 0);
  }
  links_.clear();
}

void PushCore::ApplyCommands(Clock::time_point now) {
  // The queue is swapped out and the lock released before anything is applied. Applying may call a
  // sink, and a sink that posts a command would otherwise lock mu_ a second time. What it posts is
  // handled in the next round.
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
    // The reference is taken before the pointer is moved into the map. It stays valid, since only
    // the pointer moves and not the link.
    Link& link = *command.link;
    links_[command.id] = std::move(command.link);
    // The first attempt is due at once.
    Drive(link, {.kind = Event::Kind::kTimer, .generation = link.machine.Generation()}, now);
    return;
  }
  auto it = links_.find(command.id);
  // A command may arrive for a link that was removed before it; it is ignored.
  if (it == links_.end()) {
    return;
  }
  Link& link = *it->second;
  switch (command.kind) {
    case Command::Kind::kAdd:
      break;
    case Command::Kind::kRemove:
      // The order matters: Drop frees the buffers, then Account takes their share out of
      // heldTotal_, for which it still needs the link, and only then is the link erased.
      Drop(link, 0);
      Account(link);
      links_.erase(it);
      break;
    case Command::Kind::kReachable:
      Drive(link, {.kind = Event::Kind::kReachable, .reachable = command.flag}, now);
      break;
    case Command::Kind::kAddress:
      // The same address again must not tear down a working connection.
      if (command.text == link.ip) {
        break;
      }
      // The new attempt (started by the machine at once) goes to the new address.
      link.ip = command.text;
      Drive(link, {.kind = Event::Kind::kMoved, .text = "address changed to " + link.ip}, now);
      break;
    case Command::Kind::kReconnect:
      // The generation is the one the command names, not the link's current one, so a request
      // meant for an earlier connection can be told from one for this connection.
      Drive(link,
            {.kind = Event::Kind::kReconnect,
             .generation = command.generation,
             .text = std::move(command.text)},
            now);
      break;
  }
}

// Works through a list instead of calling itself: Perform appends the events its actions cause,
// and they are handed to the machine after all actions of the current event are done. For example,
// a kConnect whose connect() succeeds at once appends kConnected for the next turn.
void PushCore::Drive(Link& link, Event event, Clock::time_point now) {
  std::vector<Event> pending;
  pending.push_back(std::move(event));
  // Goes by index because Perform may grow `pending` and move its elements, which would break
  // iterators and references into it.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    std::vector<Action> actions = link.machine.On(std::move(pending[i]), now);
    for (Action& action : actions) {
      Perform(link, action, pending);
    }
  }
  Account(link);
}

void PushCore::Perform(Link& link, Action& action, std::vector<Event>& follow) {
  // Takes an optional so that both kinds of result fit: Connect and Queue may have nothing to say,
  // while Flush has an event each time.
  auto then = [&](std::optional<Event> event) {
    if (event) {
      follow.push_back(std::move(*event));
    }
  };
  switch (action.kind) {
    case Action::Kind::kConnect:
      then(Connect(link, action.generation));
      return;
    case Action::Kind::kSendRequest: {
      std::array<std::uint8_t, 16> nonce{};
      // Two draws of 8 bytes fill the 16-byte nonce.
      for (std::size_t i = 0; i < nonce.size(); i += 8) {
        const std::uint64_t r = random_();
        std::memcpy(nonce.data() + i, &r, 8);
      }
      // Kept in the link, since OnBytes needs the key again to check the server's answer.
      link.key = NewClientKey(nonce);
      // The result is used without a test, so the link's address and port must parse; Connect
      // tests the same pair before it opens a socket.
      const std::string host =
          utils::ParseIpEndpoint(link.ip, static_cast<std::uint16_t>(link.port))->host + ":" +
          std::to_string(link.port);
      // If the request does not fit, nothing is sent and the failure goes to the machine instead.
      if (auto over = Queue(link, WriteClientRequest({host, options_.path, options_.protocol,
                                                      options_.userAgent, link.key}))) {
        then(std::move(over));
        return;
      }
      then(Flush(link));
      return;
    }
    case Action::Kind::kSendPing:
      if (auto over = Queue(link, EncodeFrame(Opcode::kPing, {}, NewMask()))) {
        then(std::move(over));
        return;
      }
      then(Flush(link));
      return;
    case Action::Kind::kDrop:
      Drop(link, action.closeCode);
      return;
    case Action::Kind::kReportOpen: {
      // The handshake buffer is freed here, and each connection gets a fresh reader, because a
      // reader that has failed or seen a close frame stays finished. The `false` says that the
      // peer, a server, must not mask.
      std::string().swap(link.in);
      link.reader.emplace(FrameReaderOptions{false, options_.maxMessageBytes});
      spdlog::info("Push channel of {} open ({}:{})", link.label, link.ip, link.port);
      PushEvent connected;
      connected.kind = PushEvent::Kind::kConnected;
      connected.generation = action.generation;
      Deliver(link, std::move(connected));
      return;
    }
    case Action::Kind::kReportText: {
      PushEvent text;
      text.kind = PushEvent::Kind::kText;
      text.text = std::move(action.text);
      text.generation = action.generation;
      Deliver(link, std::move(text));
      return;
    }
    case Action::Kind::kReportDown:
      ReportDown(link, action);
      return;
    // Only logged; the sink gets no event for it.
    case Action::Kind::kReportHealthy:
      spdlog::info("Push channel of {} healthy again after {} closes on bad input", link.label,
                   action.count);
      return;
  }
}

std::optional<Event> PushCore::Connect(Link& link, std::uint64_t generation) {
  // Closes a socket left from the attempt before and empties its buffers, so that neither a
  // descriptor leaks nor old bytes reach the new connection.
  Drop(link, 0);
  link.generation = generation;
  // The count of received bytes starts over, so a new connection does not pay for what the last
  // one received.
  link.inboundSince = {};
  link.inboundBytes = 0;
  // Open and SetAddress check the address and port, so this always parses.
  const std::optional<utils::IpEndpoint> ep =
      utils::ParseIpEndpoint(link.ip, static_cast<std::uint16_t>(link.port));
  if (!ep) {
    return Failed(generation, DisconnectReason::kUnreachable, "not an IP address: " + link.ip);
  }
  // The family comes from the parsed address, so IPv4 and IPv6 take the same path. SOCK_NONBLOCK
  // keeps connect and every later read or write from holding up the other links.
  link.fd = socket(ep->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (link.fd < 0) {
    return Failed(generation, DisconnectReason::kUnreachable, "socket: " + ErrnoText(errno));
  }
  // Pings and small updates go out at once.
  const int one = 1;
  setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(link.fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof(kSendBufferBytes));
  if (connect(link.fd, reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) == 0) {
    return Event{.kind = Event::Kind::kConnected, .generation = generation};
  }
  // In both cases the attempt goes on in the kernel, and calling connect again would be wrong. Its
  // outcome shows as readiness in OnReady, so there is no event yet.
  if (errno == EINPROGRESS || errno == EINTR) {
    return std::nullopt;
  }
  // Saved at once, because any later library call may overwrite errno.
  const int code = errno;
  return Failed(generation, Classify(code), "connect: " + ErrnoText(code));
}

// Takes all the bytes or none, so a frame is never cut. The bound is inclusive: with a limit of
// 1000 and 990 waiting, 10 more fit and 11 fail.
std::optional<Event> PushCore::Queue(Link& link, std::string_view bytes) {
  if (link.out.size() + bytes.size() > options_.maxOutboundBytes) {
    return Failed(
        link.generation, DisconnectReason::kMisbehaving,
        "more than " + std::to_string(options_.maxOutboundBytes) + " bytes waiting to be sent");
  }
  link.out += bytes;
  return std::nullopt;
}

std::optional<Event> PushCore::Meter(Link& link, std::size_t bytes, Clock::time_point now) {
  // The window is fixed, not sliding: the first read after it has run out starts a new one at its
  // own time with a count of 0.
  if (now - link.inboundSince >= options_.inboundWindow) {
    link.inboundSince = now;
    link.inboundBytes = 0;
  }
  link.inboundBytes += bytes;
  // Reaching the limit exactly is allowed; the byte after it fails the connection.
  if (link.inboundBytes <= options_.maxInboundBytes) {
    return std::nullopt;
  }
  return Failed(link.generation, DisconnectReason::kMisbehaving,
                "more than " + std::to_string(options_.maxInboundBytes) +
                    " bytes received within " + FormatDuration(options_.inboundWindow),
                kClosePolicy);
}

// Sends until the kernel takes no more or nothing is left. The result also says how much still
// waits and whether any byte went out, so that a stalled peer can be told from a slow one.
Event PushCore::Flush(Link& link) {
  bool progressed = false;
  while (link.fd >= 0) {
    // A pong becomes a frame only when everything before it is out. Until then a newer ping
    // replaces its payload, so many pings cost one answer, to the latest. It need not pass through
    // Queue: with at most 125 bytes of payload it makes 131 at the most.
    if (link.out.empty()) {
      if (!link.pong) {
        break;
      }
      link.out = EncodeFrame(Opcode::kPong, *link.pong, NewMask());
      link.pong.reset();
    }
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    const ssize_t n = send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // The kernel may take only part of the bytes; the rest stays at the front for the next send.
      link.out.erase(0, static_cast<std::size_t>(n));
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // The send buffer is full. `out` is not empty, so Run asks for POLLOUT and the rest follows
    // once there is room.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    const int code = errno;
    return Failed(link.generation, Classify(code), "send: " + ErrnoText(code));
  }
  return {.kind = Event::Kind::kWrote,
          .generation = link.generation,
          .pending = link.out.size() + (link.pong ? link.pong->size() : 0),
          .progressed = progressed};
}

void PushCore::OnReady(Link& link, short revents, Clock::time_point now) {
  if (link.machine.GetState() == State::kConnecting) {
    int code = 0;
    socklen_t len = sizeof(code);
    // Readiness alone does not say how the connect ended; SO_ERROR holds its result, 0 for
    // success.
    if (getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) {
      code = errno;
    }
    if (code != 0) {
      Drive(link, Failed(link.generation, Classify(code), "connect: " + ErrnoText(code)), now);
      return;
    }
    if ((revents & POLLOUT) != 0) {
      Drive(link, {.kind = Event::Kind::kConnected, .generation = link.generation}, now);
    }
    return;
  }
  const std::uint64_t generation = link.generation;
  if ((revents & POLLOUT) != 0 && (!link.out.empty() || link.pong)) {
    Drive(link, Flush(link), now);
    // Flush may have failed and the machine dropped or replaced the socket. The remaining flags in
    // `revents` are about the old one then and must not lead to a read on the new.
    if (link.fd < 0 || link.generation != generation) {
      return;
    }
  }
  // A bad descriptor would otherwise be reported by every poll: the read fails and ends it.
  if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    ReadAvailable(link, now);
  }
}

void PushCore::ReadAvailable(Link& link, Clock::time_point now) {
  const std::uint64_t generation = link.generation;
  // Both conditions are tested before each read, because handling the last bytes may have closed
  // the socket or begun another attempt. What is left after kReadsPerWakeup reads makes the next
  // poll return at once.
  for (int i = 0; i < kReadsPerWakeup && link.fd >= 0 && link.generation == generation; ++i) {
    const ssize_t n = recv(link.fd, readBuf_.data(), readBuf_.size(), 0);
    if (n > 0) {
      // Counted before it is parsed, so the read that crosses the limit never reaches the
      // handshake or the frame reader.
      if (auto over = Meter(link, static_cast<std::size_t>(n), now)) {
        Drive(link, std::move(*over), now);
        return;
      }
      OnBytes(link, std::string_view(readBuf_.data(), static_cast<std::size_t>(n)), now);
      continue;
    }
    // Zero means the peer has ended its side in an orderly way; everything it sent before has been
    // read by then.
    if (n == 0) {
      Drive(link,
            Failed(generation, DisconnectReason::kClosedByPeer,
                   link.machine.GetState() == State::kOpen
                       ? "connection closed by the speaker"
                       : "connection closed during the handshake"),
            now);
      return;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    }
    const int code = errno;
    Drive(link, Failed(generation, Classify(code), "receive: " + ErrnoText(code)), now);
    return;
  }
  // An incomplete head or frame grows the buffers without any event, so Drive has not counted it.
  Account(link);
}

void PushCore::OnBytes(Link& link, std::string_view bytes, Clock::time_point now) {
  // Outside the handshake the bytes are taken as frames; OnFrames ignores them when there is no
  // reader.
  if (link.machine.GetState() != State::kHandshaking) {
    OnFrames(link, bytes, now);
    return;
  }
  const std::uint64_t generation = link.generation;
  // The whole head so far is read again with each piece. An answer stays incomplete only below
  // kMaxHandshakeBytes, so `in` cannot grow without end.
  link.in.append(bytes);
  const ServerAnswer answer = ReadServerAnswer(link.in, link.key, options_.protocol);
  if (answer.state == HeadState::kIncomplete) {
    return;
  }
  if (answer.state == HeadState::kFailed) {
    // A web server without the push channel behind the port: as good as a refusal.
    const bool noUpgrade = answer.status != 0 && answer.status != 101;
    Drive(link,
          Failed(generation,
                 noUpgrade ? DisconnectReason::kRefused : DisconnectReason::kProtocolError,
                 answer.err.Text()),
          now);
    return;
  }
  // Frames may follow the head in the same read.
  const std::string leftover = link.in.substr(answer.headBytes);
  Drive(link, {.kind = Event::Kind::kAnswered, .generation = generation}, now);
  // The sink runs during that event and the machine may have ended the attempt; only a connection
  // that is still the same and has a reader gets the rest.
  if (link.generation == generation && link.reader && !leftover.empty()) {
    OnFrames(link, leftover, now);
  }
}

void PushCore::OnFrames(Link& link, std::string_view bytes, Clock::time_point now) {
  if (!link.reader) {
    return;
  }
  const std::uint64_t generation = link.generation;
  frames_.clear();
  const quonkit::Error err = link.reader->Read(bytes, frames_);
  // Read now, since handling the events below may drop the link and its reader with it.
  const std::uint16_t faultCode = link.reader->FaultCloseCode();
  bool heard = false;
  std::optional<FrameEvent> close;
  // Messages completed before a fault or a close are passed on first. Each event carries the
  // generation taken above, so that it does not pass for one of a newer connection.
  for (FrameEvent& ev : frames_) {
    switch (ev.opcode) {
      case Opcode::kText:
        Drive(link,
              {.kind = Event::Kind::kMessage,
               .generation = generation,
               .text = std::move(ev.payload)},
              now);
        break;
      case Opcode::kPing:
        // Only noted here and sent at the end, so the last of several pings in one read gets the
        // answer.
        link.pong = std::move(ev.payload);
        heard = true;
        break;
      case Opcode::kClose:
        // Held back until the rest is handled. The reader stops at a close frame, so there is at
        // most one, it comes last, and no fault can accompany it.
        close = std::move(ev);
        break;
      case Opcode::kBinary:
        spdlog::debug("Push channel of {}: binary message of {} bytes ignored", link.label,
                      ev.payload.size());
        heard = true;
        break;
      default:
        heard = true;  // a pong: hearing it was the point
        break;
    }
  }
  frames_.clear();
  if (heard) {
    Drive(link, {.kind = Event::Kind::kHeard, .generation = generation}, now);
  }
  if (close) {
    const std::uint16_t code = close->closeCode;
    // The speaker's own code is passed on as the one to answer with: 1001 is answered with 1001,
    // and a close frame without a code with 1000.
    Drive(link,
          Failed(generation, DisconnectReason::kClosedByPeer,
                 "speaker closed the connection" +
                     (code == 0 ? std::string() : " (code " + std::to_string(code) + ")"),
                 code == 0 ? kCloseNormal : code),
          now);
    return;
  }
  if (err) {
    Drive(link, Failed(generation, DisconnectReason::kProtocolError, err.Text(), faultCode), now);
    return;
  }
  if (link.pong && link.generation == generation) {
    Drive(link, Flush(link), now);
  }
}

// May be called on a link without a socket, and repeatedly: the descriptor is closed only once and
// the buffers are simply emptied again. It reports nothing; that is left to the caller or the
// machine.
void PushCore::Drop(Link& link, std::uint16_t closeCode) {
  if (link.fd >= 0) {
    if (closeCode != 0) {
      // Said once, if the socket takes it; nothing waits for the speaker's answer.
      const std::string frame = EncodeFrame(Opcode::kClose, ClosePayload(closeCode), NewMask());
      // The close frame is put behind the bytes still waiting, since one of them may be the rest
      // of a frame already begun. Over the bound, the connection is closed without it.
      if (link.out.size() + frame.size() <= options_.maxOutboundBytes) {
        link.out += frame;
        [[maybe_unused]] ssize_t n =
            send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    close(link.fd);
    // -1 marks a link without a socket; Run, Flush and ReadAvailable go by it.
    link.fd = -1;
  }
  // Swapping with an empty string gives the memory back, which clear() would not, so a link
  // waiting for a retry holds little.
  std::string().swap(link.out);
  std::string().swap(link.in);
  link.pong.reset();
  link.reader.reset();
}

// Chooses only how loudly the end is logged; the sink gets kDisconnected in every case. The order
// of the tests matters: a local close is sorted out first, and bad input is named as such even if
// the connection was open.
void PushCore::ReportDown(Link& link, const Action& action) {
  const std::string retry = FormatDuration(action.retry.after);
  const std::string& detail = action.text;
  if (action.reason == DisconnectReason::kClosedLocally) {
    spdlog::debug("Push connection to {} ended: {}", link.label, detail);
  } else if (action.retry.wait == Backoff::Wait::kBadInput) {
    const char* what = action.reason == DisconnectReason::kMisbehaving ? "closed as misbehaving"
                                                                       : "closed on bad input";
    // Once per run: the back-off says how often it comes back.
    if (action.retry.firstOfRun) {
      spdlog::warn("Push channel of {} ({}:{}) {}: {}; retry in {}", link.label, link.ip, link.port,
                   what, detail, retry);
    } else {
      spdlog::debug("Push channel of {} ({}:{}) {} again: {}; retry in {}", link.label, link.ip,
                    link.port, what, detail, retry);
    }
  } else if (action.wasOpen) {
    spdlog::info("Push channel of {} lost ({}): {}; retry in {}", link.label,
                 DisconnectReasonText(action.reason), detail, retry);
  } else {
    // The first refusal of a run gives the operator one visible line; the debug line follows for
    // every failed attempt.
    if (action.retry.wait == Backoff::Wait::kRefused && action.retry.firstOfRun) {
      spdlog::info(
          "Speaker {} has no push channel ({}:{} refused); polling only, retrying every {}",
          link.label, link.ip, link.port, retry);
    }
    spdlog::debug("Push connection to {} at {}:{} failed ({}): {}; retry in {}", link.label,
                  link.ip, link.port, DisconnectReasonText(action.reason), detail, retry);
  }
  PushEvent down;
  down.kind = PushEvent::Kind::kDisconnected;
  down.reason = action.reason;
  down.detail = detail;
  down.generation = action.generation;
  Deliver(link, std::move(down));
}

void PushCore::Deliver(Link& link, PushEvent event) {
  // Held during the call to the sink: a thread that owns this lock knows that no call is running,
  // and none begins while `alive` is false. The sink must therefore not take the slot's lock
  // itself.
  std::lock_guard lock(link.slot->mu);
  if (!link.slot->alive) {
    return;
  }
  // An exception let through here would leave Run and end the service for all links, not just this
  // one.
  try {
    link.slot->sink(std::move(event));
  } catch (const std::exception& e) {
    spdlog::error("Push channel of {}: event handler failed: {}", link.label, e.what());
  } catch (...) {
    spdlog::error("Push channel of {}: event handler failed", link.label);
  }
}

void PushCore::Account(Link& link) {
  // Counts capacity rather than size, since that is the memory in use even when a buffer is empty.
  const std::size_t held = link.in.capacity() + link.out.capacity() +
                           (link.pong ? link.pong->capacity() : 0) +
                           (link.reader ? link.reader->Capacity() : 0);
  // Replaces this link's old share by the new one without visiting the others: a total of 5000
  // with an old share of 2000 and a new one of 500 becomes 3500.
  heldTotal_ = heldTotal_ - link.held + held;
  link.held = held;
  // The events of one read, shared by every link, are held too.
  const std::size_t total = heldTotal_ + frames_.capacity() * sizeof(FrameEvent);
  held_.store(total);
  // The test and the store are two steps, which is enough as long as a single thread updates the
  // peak.
  if (total > peakHeld_.load()) {
    peakHeld_.store(total);
  }
}

MaskKey PushCore::NewMask() {
  // Every frame gets a key of its own, made of the four low bytes of one draw.
  const std::uint64_t r = random_();
  return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8),
          static_cast<std::uint8_t>(r >> 16), static_cast<std::uint8_t>(r >> 24)};
}

}  // namespace vexo::push::internal
