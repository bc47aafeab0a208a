#include "quonkit/internal/mqtt_link.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <mosquitto.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quonkit/internal/broker_uri.h"
#include "quonkit/internal/host_addresses.h"

// libmosquitto's own loop thread (mosquitto_loop_start/loop_forever) is not used, so its
// automatic reconnection never races ours: the network thread runs mosquitto_loop_read, _write
// and _misc itself, and the callbacks run inside them. Other threads call mosquitto_publish and
// mosquitto_subscribe_multiple directly (the client is in threaded mode, so these only queue a
// packet under libmosquitto's locks) and wake the network thread through an eventfd.

namespace quonkit::internal {
namespace {

using Clock = std::chrono::steady_clock;

// An attempt that has not been answered with a CONNACK by then has failed.
constexpr std::chrono::seconds kConnectTimeout{30};
// One address of the broker's name that takes no TCP connection by then (a host that drops
// the SYN) is given up for the next one; on a hub's network an answer takes milliseconds.
constexpr std::chrono::seconds kAddressTimeout{3};
// libmosquitto wants its housekeeping (keep-alive) called about once a second.
constexpr int kLoopMillis = 1000;
// The granted QoS of a refused subscription in a SUBACK.
constexpr int kSubscriptionRefused = 0x80;

std::int64_t Seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The text of a libmosquitto result; `err` is errno as it was right after the call.
std::string MosqText(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) {
    return std::generic_category().message(err);
  }
  return mosquitto_strerror(rc);
}

// Milliseconds from now until `until`, for poll: at least 0, at most one loop.
int PollMillis(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, kLoopMillis));
}

struct ConnEvent {
  bool connected;
  std::string cause;
};

// The connection as Start, the network thread, the event thread and the publishers see it.
// Phase says where the connection is; Ask is Start's request for one attempt, which the
// network thread takes and answers, and which a stop withdraws. The retry schedule is the
// policy's. One mutex.
class LinkState {
 public:
  enum class Due { kForStart, kScheduled };

  explicit LinkState(ReconnectDelays delays) : policy(delays) {}

  // Start's side: asks for one attempt and waits for its outcome. `wake` makes the network
  // thread look now.
  Error AskAttempt(std::stop_token stop, const std::function<void()>& wake) {
    {
      std::lock_guard lock(mu);
      if (phase == Phase::kUp) {
        return {};
      }
      if (phase == Phase::kStopped) {
        return Error("transport stopped");
      }
      answer.reset();
      // An attempt already under way answers for Start too.
      ask = phase == Phase::kConnecting ? Ask::kTaken : Ask::kAsked;
      cv.notify_all();
    }
    wake();
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&] { return answer.has_value() || phase == Phase::kStopped; });
    if (answer) {
      ask = Ask::kNone;
      return *std::exchange(answer, std::nullopt);
    }
    if (phase == Phase::kStopped) {
      ask = Ask::kNone;
      return Error("transport stopped");
    }
    ask = ask == Ask::kTaken ? Ask::kWithdrawn : Ask::kNone;
    lock.unlock();
    wake();
    return Error("connection attempts stopped");
  }

  void StartGaveUp() {
    std::lock_guard lock(mu);
    if (phase != Phase::kStopped) {
      policy.StartGaveUp(Clock::now());
      cv.notify_all();
    }
  }

  bool Up() const {
    std::lock_guard lock(mu);
    return phase == Phase::kUp;
  }

  // The network thread's side: blocks until an attempt is due; nullopt on stop.
  std::optional<Due> WaitForDue(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (ask == Ask::kAsked) {
        ask = Ask::kTaken;
        phase = Phase::kConnecting;
        return Due::kForStart;
      }
      if (policy.Due(Clock::now())) {
        phase = Phase::kConnecting;
        return Due::kScheduled;
      }
      if (auto next = policy.NextAttempt()) {
        cv.wait_until(lock, stop, *next, [&] { return ask == Ask::kAsked; });
      } else {
        cv.wait(lock, stop, [&] { return ask == Ask::kAsked || policy.NextAttempt(); });
      }
    }
    return std::nullopt;
  }

  // True once when Start stopped waiting for the attempt under way: it is abandoned.
  bool TakeWithdrawn() {
    std::lock_guard lock(mu);
    if (ask != Ask::kWithdrawn) {
      return false;
    }
    ask = Ask::kNone;
    phase = Phase::kDown;
    return true;
  }

  void Connected() {
    std::lock_guard lock(mu);
    phase = Phase::kUp;
    policy.Clear();
    if (ask == Ask::kTaken) {
      answer = Error();
    } else if (ask == Ask::kWithdrawn) {
      ask = Ask::kNone;
    }
    events.push_back({true, {}});
    cv.notify_all();
  }

  // An attempt failed. For Start's attempt the error goes to Start; for a scheduled one the
  // wait before the next is returned.
  std::optional<std::chrono::milliseconds> Failed(const Error& err) {
    std::lock_guard lock(mu);
    phase = Phase::kDown;
    if (ask == Ask::kTaken) {
      answer = err;
      cv.notify_all();
      return std::nullopt;
    }
    if (ask == Ask::kWithdrawn) {
      ask = Ask::kNone;
      return std::nullopt;
    }
    return policy.AttemptFailed(Clock::now());
  }

  void Lost(std::string cause) {
    std::lock_guard lock(mu);
    phase = Phase::kDown;
    policy.Lost(Clock::now());
    events.push_back({false, std::move(cause)});
    cv.notify_all();
  }

  void Stopped() {
    std::lock_guard lock(mu);
    phase = Phase::kStopped;
    policy.Clear();
    cv.notify_all();
  }

  // The event thread's side: the next connection event; nullopt on stop.
  std::optional<ConnEvent> NextEvent(std::stop_token stop) {
    std::unique_lock lock(mu);
    if (!cv.wait(lock, stop, [&] { return !events.empty(); })) {
      return std::nullopt;
    }
    ConnEvent e = std::move(events.front());
    events.pop_front();
    return e;
  }

 private:
  enum class Phase { kDown, kConnecting, kUp, kStopped };
  enum class Ask { kNone, kAsked, kTaken, kWithdrawn };

  mutable std::mutex mu;
  std::condition_variable_any cv;
  Phase phase = Phase::kDown;
  Ask ask = Ask::kNone;
  std::optional<Error> answer;
  ReconnectPolicy policy;
  std::deque<ConnEvent> events;
};

// The broker's answers to subscriptions, by message id. An answer that arrives after its
// waiter gave up is dropped; a lost connection ends every wait, since its answers never come.
class SubAcks {
 public:
  enum class Wait { kAnswered, kLost, kTimedOut, kStopped };

  std::uint64_t Losses() const {
    std::lock_guard lock(mu);
    return losses;
  }

  void Answer(int mid, std::vector<int> granted) {
    std::lock_guard lock(mu);
    if (abandoned.erase(mid) > 0) {
      return;
    }
    answers[mid] = std::move(granted);
    cv.notify_all();
  }

  void ConnectionLost() {
    std::lock_guard lock(mu);
    ++losses;
    abandoned.clear();
    cv.notify_all();
  }

  // `lossesBefore` is Losses() as read before the SUBSCRIBE was handed to the client.
  Wait WaitFor(int mid, std::uint64_t lossesBefore, std::optional<Clock::time_point> deadline,
               std::stop_token stop, std::vector<int>& granted) {
    std::unique_lock lock(mu);
    auto done = [&] { return answers.contains(mid) || losses != lossesBefore; };
    if (deadline) {
      cv.wait_until(lock, stop, *deadline, done);
    } else {
      cv.wait(lock, stop, done);
    }
    if (auto it = answers.find(mid); it != answers.end()) {
      granted = std::move(it->second);
      answers.erase(it);
      return Wait::kAnswered;
    }
    if (losses != lossesBefore) {
      return Wait::kLost;
    }
    abandoned.insert(mid);
    return stop.stop_requested() ? Wait::kStopped : Wait::kTimedOut;
  }

 private:
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::map<int, std::vector<int>> answers;
  std::set<int> abandoned;
  std::uint64_t losses = 0;
};

}  // namespace

struct MqttLink::Impl {
  // Where the network thread stands with the connection.
  enum class Phase { kIdle, kDialing, kHandshake, kUp };

  Impl(LinkSettings s, InboundQueue& in, Handlers h)
      : settings(std::move(s)), inbound(in), handlers(std::move(h)), state(settings.delays) {}

  ~Impl() {
    if (mosq != nullptr) {
      mosquitto_destroy(mosq);
    }
    if (wakeFd >= 0) {
      ::close(wakeFd);
    }
  }

  void Create();
  void Wake() const {
    if (wakeFd >= 0) {
      (void)::eventfd_write(wakeFd, 1);
    }
  }

  void RunNetwork(std::stop_token stop);
  void RunEvents(std::stop_token stop);

  Phase Begin();
  bool DialNext();
  Phase DialStep();
  Phase HandshakeStep();
  Phase UpStep();
  Phase Fail(const Error& err);
  // Polls the socket (and the wake-up) for at most `timeoutMillis`, then reads, writes and
  // keeps alive; the first libmosquitto result that is not success, with its errno.
  std::pair<int, int> Io(int timeoutMillis);

  LinkSettings settings;
  InboundQueue& inbound;
  Handlers handlers;
  LinkState state;
  SubAcks acks;
  BrokerEndpoint endpoint;
  Error createErr;
  mosquitto* mosq = nullptr;
  int wakeFd = -1;

  // Network thread only (the callbacks run there).
  struct Dial {
    // The broker's addresses for the attempt under way, in the resolver's order.
    std::vector<std::string> addresses;
    // One past the address being tried.
    std::size_t next = 0;
    Clock::time_point addressDeadline;
    Error lastErr;
  };
  Dial dial;
  Clock::time_point deadline;
  std::optional<int> connack;
  std::optional<int> disconnectRc;
  int disconnectErrno = 0;
  std::uint64_t drops = 0;
};

void MqttLink::Impl::Create() {
  // Never cleaned up: the library lives as long as the process.
  static std::once_flag libInit;
  std::call_once(libInit, [] { mosquitto_lib_init(); });

  auto [parsed, uriErr] = ParseBrokerUri(settings.brokerUri);
  endpoint = parsed;
  createErr = uriErr;
  if (createErr) {
    return;
  }
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    createErr = Error("eventfd: " + std::generic_category().message(errno));
    return;
  }
  // An empty client id goes out empty, and the broker assigns one.
  mosq = mosquitto_new(settings.clientId.empty() ? nullptr : settings.clientId.c_str(),
                       settings.cleanSession, this);
  if (mosq == nullptr) {
    createErr = Error("cannot create the MQTT client: " + std::generic_category().message(errno));
    return;
  }
  mosquitto_threaded_set(mosq, true);
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Without it a QoS 1 acknowledgement followed by a small write waits for the broker's
  // delayed ACK: 40 ms per hop.
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (!settings.user.empty()) {
    const int rc =
        mosquitto_username_pw_set(mosq, settings.user.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      createErr = Error(MosqText(rc, errno));
    }
  }
  mosquitto_connect_callback_set(
      mosq, [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->connack = rc; });
  mosquitto_disconnect_callback_set(mosq, [](mosquitto*, void* self, int rc) {
    const int err = errno;
    auto& impl = *static_cast<Impl*>(self);
    impl.disconnectRc = rc;
    impl.disconnectErrno = err;
  });
  mosquitto_subscribe_callback_set(
      mosq, [](mosquitto*, void* self, int mid, int count, const int* granted) {
        try {
          std::vector<int> g(granted, granted + std::max(count, 0));
          static_cast<Impl*>(self)->acks.Answer(mid, std::move(g));
        } catch (const std::exception&) {
          // Out of memory: the waiter times out.
        }
      });
  mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
    auto& impl = *static_cast<Impl*>(self);
    try {
      const char* topic = m->topic != nullptr ? m->topic : "";
      const auto size = static_cast<std::size_t>(std::max(m->payloadlen, 0));
      if (size > kMaxPayloadBytes) {
        spdlog::error(
            "<MqttAd> Inbound message too large, dropped msg from TOPIC: {} , size: {} bytes "
            "(limit {})",
            topic, size, kMaxPayloadBytes);
        return;
      }
      const char* bytes = static_cast<const char*>(m->payload);
      std::vector<Inbound> dropped =
          impl.inbound.Push({topic, bytes != nullptr ? std::string(bytes, size) : std::string()});
      for (const Inbound& d : dropped) {
        ++impl.drops;
        spdlog::error(
            "<MqttAd> Inbound queue is full, dropped oldest msg from TOPIC: {} , drops so far: {}",
            d.topic, impl.drops);
      }
    } catch (const std::exception&) {
      // Out of memory: the message is lost, the connection goes on.
    }
  });
}

MqttLink::Impl::Phase MqttLink::Impl::Fail(const Error& err) {
  if (std::optional<std::chrono::milliseconds> delay = state.Failed(err)) {
    spdlog::info("<MqttAd> Reconnection failed :{} , retrying after {} sec.", err.Text(),
                 Seconds(*delay));
  }
  return Phase::kIdle;
}

MqttLink::Impl::Phase MqttLink::Impl::Begin() {
  deadline = Clock::now() + kConnectTimeout;
  auto [addresses, resolveErr] = ResolveHost(endpoint.host);
  if (resolveErr) {
    spdlog::debug("<MqttAd> Can't resolve MQTT broker {} :{}", endpoint.host, resolveErr.Text());
    // The client library's text for it, as before the transport resolved names itself.
    return Fail(Error(mosquitto_strerror(MOSQ_ERR_EAI)));
  }
  dial = Dial{};
  dial.addresses = std::move(addresses);
  return DialNext() ? Phase::kDialing : Fail(dial.lastErr);
}

// Hands the client the next address that takes a connection attempt (its connect closes the
// socket of the previous one); false, with the last error in the dial, when none is left.
bool MqttLink::Impl::DialNext() {
  while (dial.next < dial.addresses.size()) {
    const std::string& address = dial.addresses[dial.next++];
    connack.reset();
    disconnectRc.reset();
    // Opens a non-blocking socket and queues CONNECT; the rest of the handshake runs through
    // the loop.
    const int rc = mosquitto_connect_async(mosq, address.c_str(), endpoint.port,
                                           static_cast<int>(settings.keepAlive.count()));
    const int err = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
      dial.addressDeadline = std::min(Clock::now() + kAddressTimeout, deadline);
      return true;
    }
    dial.lastErr = Error(MosqText(rc, err));
    spdlog::debug("<MqttAd> No answer from MQTT broker {} at {} :{}", endpoint.host, address,
                  dial.lastErr.Text());
  }
  return false;
}

// Until the TCP connection stands only its outcome is watched: a refusal or a silent address
// moves on to the next address of the name.
MqttLink::Impl::Phase MqttLink::Impl::DialStep() {
  const int fd = mosquitto_socket(mosq);
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
  if (::poll(fds, 2, PollMillis(dial.addressDeadline)) < 0 && errno != EINTR) {
    spdlog::debug("<MqttAd> poll failed :{}", std::generic_category().message(errno));
  }
  if ((fds[1].revents & POLLIN) != 0) {
    eventfd_t ignored;
    (void)::eventfd_read(wakeFd, &ignored);
  }
  Error failure;
  if (fd < 0) {
    failure = Error(mosquitto_strerror(MOSQ_ERR_NO_CONN));
  } else if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
      soErr = errno;
    }
    if (soErr == 0) {
      if (dial.next > 1) {
        spdlog::info("<MqttAd> MQTT broker {} reached at {} (its first address {} did not answer)",
                     endpoint.host, dial.addresses[dial.next - 1], dial.addresses.front());
      }
      return Phase::kHandshake;
    }
    failure = Error(std::generic_category().message(soErr));
  } else if (Clock::now() >= dial.addressDeadline) {
    failure = Error("connection attempt timed out");
  } else {
    return Phase::kDialing;
  }
  spdlog::debug("<MqttAd> No answer from MQTT broker {} at {} :{}", endpoint.host,
                dial.addresses[dial.next - 1], failure.Text());
  dial.lastErr = std::move(failure);
  if (DialNext()) {
    return Phase::kDialing;
  }
  // The last socket is closed by the next attempt's connect at the latest.
  (void)mosquitto_disconnect(mosq);
  return Fail(dial.lastErr);
}

std::pair<int, int> MqttLink::Impl::Io(int timeoutMillis) {
  const int fd = mosquitto_socket(mosq);
  if (fd < 0) {
    return {MOSQ_ERR_NO_CONN, 0};
  }
  pollfd fds[2] = {
      {fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0},
      {wakeFd, POLLIN, 0},
  };
  if (::poll(fds, 2, timeoutMillis) < 0 && errno != EINTR) {
    spdlog::debug("<MqttAd> poll failed :{}", std::generic_category().message(errno));
  }
  if ((fds[1].revents & POLLIN) != 0) {
    eventfd_t ignored;
    (void)::eventfd_read(wakeFd, &ignored);
  }
  if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    const int rc = mosquitto_loop_read(mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      return {rc, errno};
    }
  }
  // Whatever other threads queued is written now; the socket does not block.
  if (mosquitto_want_write(mosq)) {
    const int rc = mosquitto_loop_write(mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      return {rc, errno};
    }
  }
  const int rc = mosquitto_loop_misc(mosq);
  return {rc, errno};
}

MqttLink::Impl::Phase MqttLink::Impl::HandshakeStep() {
  auto [rc, err] = Io(PollMillis(deadline));
  if (connack && *connack == 0) {
    state.Connected();
    return Phase::kUp;
  }
  Error failure;
  if (connack) {
    failure = Error(mosquitto_connack_string(*connack));
  } else if (disconnectRc) {
    failure = Error(MosqText(*disconnectRc, disconnectErrno));
  } else if (rc != MOSQ_ERR_SUCCESS) {
    failure = Error(MosqText(rc, err));
  } else if (Clock::now() >= deadline) {
    failure = Error("connection attempt timed out");
    // Closed by the next attempt's connect at the latest.
    (void)mosquitto_disconnect(mosq);
  } else {
    return Phase::kHandshake;
  }
  return Fail(failure);
}

MqttLink::Impl::Phase MqttLink::Impl::UpStep() {
  auto [rc, err] = Io(kLoopMillis);
  if (rc == MOSQ_ERR_SUCCESS && !disconnectRc) {
    return Phase::kUp;
  }
  std::string cause = disconnectRc ? MosqText(*disconnectRc, disconnectErrno) : MosqText(rc, err);
  disconnectRc.reset();
  acks.ConnectionLost();
  state.Lost(std::move(cause));
  return Phase::kIdle;
}

void MqttLink::Impl::RunNetwork(std::stop_token stop) {
  if (createErr) {
    state.Stopped();
    return;
  }
  Phase phase = Phase::kIdle;
  while (!stop.stop_requested()) {
    switch (phase) {
      case Phase::kIdle:
        if (!state.WaitForDue(stop)) {
          continue;
        }
        phase = Begin();
        break;
      case Phase::kDialing:
        phase = DialStep();
        break;
      case Phase::kHandshake:
        phase = HandshakeStep();
        break;
      case Phase::kUp:
        phase = UpStep();
        break;
    }
    if ((phase == Phase::kDialing || phase == Phase::kHandshake) && state.TakeWithdrawn()) {
      // Start was stopped: nobody waits for this attempt any more.
      (void)mosquitto_disconnect(mosq);
      phase = Phase::kIdle;
    }
  }
  if (phase == Phase::kUp && mosquitto_disconnect(mosq) == MOSQ_ERR_SUCCESS) {
    // DISCONNECT is two bytes on a writable socket; if it cannot go now, closing will do.
    (void)mosquitto_loop_write(mosq, 1);
  }
  acks.ConnectionLost();
  state.Stopped();
}

void MqttLink::Impl::RunEvents(std::stop_token stop) {
  while (std::optional<ConnEvent> e = state.NextEvent(stop)) {
    if (e->connected) {
      handlers.connected(stop);
    } else {
      handlers.lost(e->cause);
    }
  }
}

MqttLink::MqttLink(LinkSettings settings, InboundQueue& inbound, Handlers handlers)
    : impl(std::make_unique<Impl>(std::move(settings), inbound, std::move(handlers))) {
  impl->Create();
  network = std::jthread([this](std::stop_token stop) { impl->RunNetwork(stop); });
  events = std::jthread([this](std::stop_token stop) { impl->RunEvents(stop); });
}

MqttLink::~MqttLink() {
  Stop();
}

void MqttLink::Stop() {
  std::call_once(stopped, [this] {
    network.request_stop();
    events.request_stop();
    impl->Wake();
    network.join();
    events.join();
  });
}

const Error& MqttLink::Unusable() const {
  return impl->createErr;
}

Error MqttLink::Attempt(std::stop_token stop) {
  if (impl->createErr) {
    return impl->createErr;
  }
  return impl->state.AskAttempt(stop, [this] { impl->Wake(); });
}

void MqttLink::StartGaveUp() {
  impl->state.StartGaveUp();
}

bool MqttLink::IsConnected() const {
  return impl->state.Up();
}

void MqttLink::Publish(const std::string& topic, const std::string& payload, std::uint8_t qos) {
  if (impl->createErr) {
    return;
  }
  // What is published while the broker is away is lost, as the callers expect, rather than
  // piling up in the client.
  if (!impl->state.Up()) {
    spdlog::debug("<MqttAd> Publish not handed to the client :{}",
                  mosquitto_strerror(MOSQ_ERR_NO_CONN));
    return;
  }
  // Fire and forget: the packet is queued and the network thread writes it.
  const int rc = mosquitto_publish(impl->mosq, nullptr, topic.c_str(),
                                   static_cast<int>(payload.size()), payload.data(), qos, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    spdlog::debug("<MqttAd> Publish not handed to the client :{}", MosqText(rc, errno));
    return;
  }
  impl->Wake();
}

SubOutcome MqttLink::SubscribeAndWait(std::vector<std::string> topics, std::uint8_t qos,
                                      std::optional<Clock::time_point> deadline,
                                      std::stop_token stop) {
  using Kind = SubOutcome::Kind;
  if (impl->createErr) {
    return {Kind::kFailed, impl->createErr};
  }
  const std::uint64_t lossesBefore = impl->acks.Losses();
  if (!impl->state.Up()) {
    return {Kind::kNotConnected, Error(mosquitto_strerror(MOSQ_ERR_NO_CONN))};
  }
  std::vector<char*> filters;
  for (std::string& t : topics) {
    filters.push_back(t.data());
  }
  int mid = 0;
  const int rc = mosquitto_subscribe_multiple(impl->mosq, &mid, static_cast<int>(filters.size()),
                                              filters.data(), qos, 0, nullptr);
  const int err = errno;
  if (rc == MOSQ_ERR_NO_CONN) {
    return {Kind::kNotConnected, Error(MosqText(rc, err))};
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    return {Kind::kFailed, Error(MosqText(rc, err))};
  }
  impl->Wake();

  std::vector<int> granted;
  switch (impl->acks.WaitFor(mid, lossesBefore, deadline, stop, granted)) {
    case SubAcks::Wait::kLost:
      return {Kind::kLost, Error("connection lost before the broker answered")};
    case SubAcks::Wait::kTimedOut:
      return {Kind::kTimedOut, Error("subscribe timed out")};
    case SubAcks::Wait::kStopped:
      return {Kind::kStopped, Error("transport stopped")};
    case SubAcks::Wait::kAnswered:
      break;
  }
  std::string refused;
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (i >= granted.size() || granted[i] == kSubscriptionRefused) {
      refused += (refused.empty() ? "" : ", ") + topics[i];
    }
  }
  if (!refused.empty()) {
    return {Kind::kRefused, Error("broker refused the subscription to " + refused)};
  }
  return {Kind::kGranted, {}};
}

}  // namespace quonkit::internal
