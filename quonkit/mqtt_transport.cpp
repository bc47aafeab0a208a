#include "quonkit/mqtt_transport.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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
#include "quonkit/utils/utils.h"

// Threads and who owns the connection
//
// The network thread is the connection's only owner: it alone connects, reconnects, reads and
// writes, and libmosquitto runs its callbacks on it (inside mosquitto_loop_read/write/misc).
// libmosquitto's own loop thread (mosquitto_loop_start/loop_forever) is not used, so its
// automatic reconnection never races ours. The callbacks only record a result or queue a
// message; the inbound queue drops rather than waits when it is full, so the keep-alive pings
// go on however busy the readers are. Start asks the network thread for an attempt and waits
// for its outcome; the connection-event thread runs onConnect (resubscribe, listeners) and
// onConnectionLost; the delivery thread fans inbound messages out. Other threads call
// mosquitto_publish/subscribe directly (the client is in threaded mode, so these only queue a
// packet under libmosquitto's locks) and wake the network thread through an eventfd.

namespace quonkit {
namespace {

using Clock = std::chrono::steady_clock;

// Long waits on channels are cut into slices so that a stop request is seen promptly.
constexpr std::chrono::milliseconds kWaitSlice{100};
// An attempt that has not been answered with a CONNACK by then has failed.
constexpr std::chrono::seconds kConnectTimeout{30};
// One address of the broker's name that takes no TCP connection by then (a host that drops
// the SYN) is given up for the next one; on a hub's network an answer takes milliseconds.
constexpr std::chrono::seconds kAddressTimeout{3};
// libmosquitto wants its housekeeping (keep-alive) called about once a second.
constexpr int kLoopMillis = 1000;
constexpr std::size_t kInboundDepth = 100;
// Envelopes on this bus are a few KiB (an inclusion report, among the largest, about 3 KiB); a
// larger payload is no message for this adapter, so it is dropped before it is copied.
constexpr std::size_t kMaxPayloadBytes = 256 * 1024;
// What may wait in the inbound queue, topics included: 16 payloads of the largest size, or some
// thousand real envelopes, well beyond the 100 allowed by count.
constexpr std::size_t kInboundBytes = 4 * 1024 * 1024;
// The granted QoS of a refused subscription in a SUBACK.
constexpr int kSubscriptionRefused = 0x80;

// Sends on a channel, giving up after `timeout`, when the channel is closed or on a stop.
bool SendWithin(MessageCh& ch, const Message& msg, std::chrono::milliseconds timeout,
                std::stop_token stop) {
  const auto deadline = Clock::now() + timeout;
  while (!ch.Closed() && !stop.stop_requested()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return false;
    }
    if (ch.SendFor(msg, std::min(left, kWaitSlice))) {
      return true;
    }
  }
  return false;
}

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

struct Inbound {
  std::string topic;
  std::string payload;
};

// Inbound messages in arrival order between the network thread, which never waits on it, and
// the delivery thread. When it is full (by count or by bytes) the oldest waiting messages make
// room for the new one: after a flood the newest commands are the ones worth answering, and a
// command sent after the flood is never the one lost.
class InboundQueue {
 public:
  InboundQueue(std::size_t capacity, std::size_t byteBudget)
      : capacity_(capacity), byteBudget_(byteBudget) {}

  // Never blocks. The messages pushed out to make room, oldest first; nothing is queued once
  // closed. A message larger than the whole budget is not queued (the transport drops such
  // messages before they get here).
  std::vector<Inbound> Push(Inbound in) {
    std::vector<Inbound> evicted;
    const std::size_t size = Bytes(in);
    {
      std::lock_guard lock(mu_);
      if (closed_ || size > byteBudget_) {
        return evicted;
      }
      while (!queue_.empty() && (queue_.size() >= capacity_ || bytes_ + size > byteBudget_)) {
        bytes_ -= Bytes(queue_.front());
        evicted.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      bytes_ += size;
      queue_.push_back(std::move(in));
    }
    ready_.notify_one();
    return evicted;
  }

  // Blocks until a message arrives; nullopt once closed.
  std::optional<Inbound> Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) {
      return std::nullopt;
    }
    Inbound in = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= Bytes(in);
    return in;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  static std::size_t Bytes(const Inbound& in) { return in.topic.size() + in.payload.size(); }

  const std::size_t capacity_;
  const std::size_t byteBudget_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Inbound> queue_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace

struct MqttTransport::SubOutcome {
  enum class Kind { kGranted, kRefused, kNotConnected, kLost, kTimedOut, kStopped, kFailed };
  Kind kind = Kind::kFailed;
  Error err;
};

// The libmosquitto client, the inbound queue, and what only the network thread touches (the
// callbacks run there).
struct MqttTransport::Client {
  ~Client() {
    if (mosq != nullptr) {
      mosquitto_destroy(mosq);
    }
    if (wakeFd >= 0) {
      ::close(wakeFd);
    }
  }

  // Makes the network thread look at its work now instead of after its poll time-out.
  void Wake() const {
    if (wakeFd >= 0) {
      (void)::eventfd_write(wakeFd, 1);
    }
  }

  mosquitto* mosq = nullptr;
  internal::BrokerEndpoint endpoint;
  // Set when the client cannot be used at all; every operation then fails with it.
  Error createErr;
  int wakeFd = -1;
  int keepAliveSeconds = 30;

  InboundQueue inbound{kInboundDepth, kInboundBytes};

  // Network thread only.
  std::optional<int> connack;
  std::optional<int> disconnectRc;
  int disconnectErrno = 0;
  std::uint64_t drops = 0;
};

// The connection state that Start, the network thread, the event thread and the publishers
// share, under one mutex.
struct MqttTransport::Control {
  struct ConnEvent {
    bool connected;
    std::string cause;
  };

  bool Connected() const {
    std::lock_guard lock(mu);
    return connected;
  }

  // Start's side: asks the network thread for one attempt and waits for its outcome. A stop
  // request withdraws the request, or has the network thread abandon the attempt it took.
  Error RequestAttempt(const Client& c, std::stop_token stop) {
    std::unique_lock lock(mu);
    startRequest = true;
    startCancelled = false;
    startResult.reset();
    cv.notify_all();
    c.Wake();
    cv.wait(lock, stop, [&] { return startResult.has_value() || networkDone; });
    if (!startResult) {
      if (!networkDone && !std::exchange(startRequest, false)) {
        startCancelled = true;
        c.Wake();
      }
      return Error(networkDone ? "transport stopped" : "connection attempts stopped");
    }
    Error result = std::move(*startResult);
    startResult.reset();
    return result;
  }

  // The network thread's side: waits until an attempt is due. True for one asked by Start,
  // false for a scheduled one; nullopt on stop.
  std::optional<bool> WaitForAttempt(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (startRequest) {
        startRequest = false;
        return true;
      }
      if (!startRunning && retryAt) {
        if (Clock::now() >= *retryAt) {
          return false;
        }
        cv.wait_until(lock, stop, *retryAt, [&] { return startRequest; });
      } else {
        cv.wait(lock, stop, [&] { return startRequest || (!startRunning && retryAt); });
      }
    }
    return std::nullopt;
  }

  // A request of Start that arrived while an attempt was already under way or the connection
  // was up: the network thread answers it with that attempt's outcome.
  bool TakeStartRequest() {
    std::lock_guard lock(mu);
    return std::exchange(startRequest, false);
  }

  // True once when Start stopped waiting for the attempt the network thread took for it.
  bool TakeStartCancel() {
    std::lock_guard lock(mu);
    return std::exchange(startCancelled, false);
  }

  void AnswerStart(Error result) {
    std::lock_guard lock(mu);
    startResult = std::move(result);
    cv.notify_all();
  }

  // After a failed scheduled attempt: the next one waits twice as long (up to the maximum).
  std::chrono::milliseconds Backoff() {
    std::lock_guard lock(mu);
    retryDelay = std::min(retryDelay * 2, retryMax);
    retryAt = Clock::now() + retryDelay;
    return retryDelay;
  }

  void Schedule(std::chrono::milliseconds first, std::chrono::milliseconds max) {
    std::lock_guard lock(mu);
    retryDelay = first;
    retryMax = max;
    retryAt = Clock::now() + first;
    cv.notify_all();
  }

  void SetStartRunning(bool running) {
    std::lock_guard lock(mu);
    startRunning = running;
    cv.notify_all();
  }

  void Up() {
    std::lock_guard lock(mu);
    connected = true;
    retryAt.reset();
    events.push_back({true, {}});
    eventsCv.notify_all();
  }

  void Down(std::string cause, std::chrono::milliseconds first, std::chrono::milliseconds max) {
    std::lock_guard lock(mu);
    connected = false;
    retryDelay = first;
    retryMax = max;
    retryAt = Clock::now() + first;
    events.push_back({false, std::move(cause)});
    eventsCv.notify_all();
  }

  std::optional<ConnEvent> NextEvent(std::stop_token stop) {
    std::unique_lock lock(mu);
    if (!eventsCv.wait(lock, stop, [&] { return !events.empty(); })) {
      return std::nullopt;
    }
    ConnEvent e = std::move(events.front());
    events.pop_front();
    return e;
  }

  void NetworkDone() {
    std::lock_guard lock(mu);
    networkDone = true;
    connected = false;
    cv.notify_all();
  }

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::condition_variable_any eventsCv;
  bool connected = false;
  bool networkDone = false;
  // While Start runs its own attempts the network thread makes no scheduled ones.
  bool startRunning = false;
  bool startRequest = false;
  bool startCancelled = false;
  std::optional<Error> startResult;
  std::optional<Clock::time_point> retryAt;
  std::chrono::milliseconds retryDelay{};
  std::chrono::milliseconds retryMax{};
  std::deque<ConnEvent> events;
};

// The broker's answers to subscriptions, by message id. An answer that arrives after its
// waiter gave up is dropped; a lost connection ends every wait, since its answers never come.
struct MqttTransport::SubAcks {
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

  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::map<int, std::vector<int>> answers;
  std::set<int> abandoned;
  std::uint64_t losses = 0;
};

MqttTransport::MqttTransport(const std::string& brokerUri, const std::string& clientId,
                             const std::string& user, const std::string& password,
                             bool cleanSession, std::uint8_t subscribeQos, std::uint8_t publishQos,
                             MqttTransportOptions transportOptions)
    : client(std::make_unique<Client>()),
      subQos(subscribeQos),
      pubQos(publishQos),
      startFailRetryCount(transportOptions.startFailRetryCount),
      receiveChTimeout(transportOptions.receiveChTimeout),
      options(std::move(transportOptions)),
      control(std::make_unique<Control>()),
      acks(std::make_unique<SubAcks>()) {
  Client& c = *client;
  c.keepAliveSeconds = static_cast<int>(options.keepAlive.count());
  // Never cleaned up: the library lives as long as the process.
  static std::once_flag libInit;
  std::call_once(libInit, [] { mosquitto_lib_init(); });

  auto [endpoint, uriErr] = internal::ParseBrokerUri(brokerUri);
  c.endpoint = endpoint;
  c.createErr = uriErr;
  if (!c.createErr) {
    c.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c.wakeFd < 0) {
      c.createErr = Error("eventfd: " + std::generic_category().message(errno));
    }
  }
  if (!c.createErr) {
    // An empty client id goes out empty, and the broker assigns one.
    c.mosq = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), cleanSession, this);
    if (c.mosq == nullptr) {
      c.createErr =
          Error("cannot create the MQTT client: " + std::generic_category().message(errno));
    }
  }
  if (!c.createErr) {
    mosquitto_threaded_set(c.mosq, true);
    mosquitto_int_option(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Without it a QoS 1 acknowledgement followed by a small write waits for the broker's
    // delayed ACK: 40 ms per hop.
    mosquitto_int_option(c.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // MQTT 3.1.1 has no password without a user name.
    if (!user.empty()) {
      int rc = mosquitto_username_pw_set(c.mosq, user.c_str(),
                                         password.empty() ? nullptr : password.c_str());
      if (rc != MOSQ_ERR_SUCCESS) {
        c.createErr = Error(MosqText(rc, errno));
      }
    }
    mosquitto_connect_callback_set(c.mosq, [](mosquitto*, void* self, int rc) {
      static_cast<MqttTransport*>(self)->client->connack = rc;
    });
    mosquitto_disconnect_callback_set(c.mosq, [](mosquitto*, void* self, int rc) {
      const int err = errno;
      Client& cl = *static_cast<MqttTransport*>(self)->client;
      cl.disconnectRc = rc;
      cl.disconnectErrno = err;
    });
    mosquitto_subscribe_callback_set(
        c.mosq, [](mosquitto*, void* self, int mid, int count, const int* granted) {
          try {
            std::vector<int> g(granted, granted + std::max(count, 0));
            static_cast<MqttTransport*>(self)->acks->Answer(mid, std::move(g));
          } catch (const std::exception&) {
            // Out of memory: the waiter times out.
          }
        });
    mosquitto_message_callback_set(c.mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
      Client& cl = *static_cast<MqttTransport*>(self)->client;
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
            cl.inbound.Push({topic, bytes != nullptr ? std::string(bytes, size) : std::string()});
        for (const Inbound& d : dropped) {
          ++cl.drops;
          spdlog::error(
              "<MqttAd> Inbound queue is full, dropped oldest msg from TOPIC: {} , drops so far: "
              "{}",
              d.topic, cl.drops);
        }
      } catch (const std::exception&) {
        // Out of memory: the message is lost, the connection goes on.
      }
    });
  }

  network = std::jthread([this](std::stop_token stop) { runNetwork(stop); });
  events = std::jthread([this](std::stop_token stop) { runEvents(stop); });
  delivery = std::jthread([this](std::stop_token stop) { deliverInbound(stop); });
}

MqttTransport::~MqttTransport() {
  network.request_stop();
  events.request_stop();
  delivery.request_stop();
  client->inbound.Close();
  client->Wake();
  network.join();
  events.join();
  delivery.join();
}

void MqttTransport::runNetwork(std::stop_token stop) {
  Client& c = *client;
  if (c.createErr) {
    control->NetworkDone();
    return;
  }
  enum class Phase { kIdle, kConnecting, kConnected };
  Phase phase = Phase::kIdle;
  bool forStart = false;
  Clock::time_point deadline;

  // The addresses of the broker's name for the attempt under way.
  struct Dial {
    std::vector<std::string> addresses;
    // One past the address being tried.
    std::size_t next = 0;
    bool tcpUp = false;
    Clock::time_point addressDeadline;
    Error lastErr;
  };
  Dial dial;

  // Hands the client the next address that takes a connection attempt (it closes the socket
  // of the previous one); false, with the last error in the dial, when none is left.
  auto dialNext = [&]() {
    while (dial.next < dial.addresses.size()) {
      const std::string& address = dial.addresses[dial.next++];
      c.connack.reset();
      c.disconnectRc.reset();
      // Opens a non-blocking socket and queues CONNECT; the rest of the handshake runs
      // through the loop below.
      const int rc =
          mosquitto_connect_async(c.mosq, address.c_str(), c.endpoint.port, c.keepAliveSeconds);
      const int err = errno;
      if (rc == MOSQ_ERR_SUCCESS) {
        dial.tcpUp = false;
        dial.addressDeadline = std::min(Clock::now() + kAddressTimeout, deadline);
        return true;
      }
      dial.lastErr = Error(MosqText(rc, err));
      spdlog::debug("<MqttAd> No answer from MQTT broker {} at {} :{}", c.endpoint.host, address,
                    dial.lastErr.Text());
    }
    return false;
  };

  // Ends an attempt: its outcome goes to Start, or schedules the next background attempt.
  auto finishAttempt = [&](Error err) {
    if (forStart) {
      control->AnswerStart(std::move(err));
      return;
    }
    if (err) {
      const auto delay = control->Backoff();
      spdlog::info("<MqttAd> Reconnection failed :{} , retrying after {} sec.", err.Text(),
                   Seconds(delay));
    }
  };

  while (!stop.stop_requested()) {
    if (phase == Phase::kIdle) {
      std::optional<bool> due = control->WaitForAttempt(stop);
      if (!due) {
        break;
      }
      forStart = *due;
      deadline = Clock::now() + kConnectTimeout;
      auto [addresses, resolveErr] = internal::ResolveHost(c.endpoint.host);
      if (resolveErr) {
        spdlog::debug("<MqttAd> Can't resolve MQTT broker {} :{}", c.endpoint.host,
                      resolveErr.Text());
        // The client library's text for it, as before the transport resolved names itself.
        finishAttempt(Error(mosquitto_strerror(MOSQ_ERR_EAI)));
        continue;
      }
      dial = Dial{};
      dial.addresses = std::move(addresses);
      if (!dialNext()) {
        finishAttempt(dial.lastErr);
        continue;
      }
      phase = Phase::kConnecting;
      continue;
    }

    if (control->TakeStartRequest()) {
      if (phase == Phase::kConnected) {
        control->AnswerStart({});
      } else {
        forStart = true;
      }
    }
    if (control->TakeStartCancel() && forStart && phase == Phase::kConnecting) {
      // Start was stopped: nobody waits for this attempt any more.
      (void)mosquitto_disconnect(c.mosq);
      phase = Phase::kIdle;
      forStart = false;
      continue;
    }

    if (phase == Phase::kConnecting && !dial.tcpUp) {
      // Until the TCP connection stands, only its outcome is watched: a refusal or a silent
      // address moves on to the next address of the name.
      const int fd = mosquitto_socket(c.mosq);
      pollfd fds[2] = {{fd, POLLOUT, 0}, {c.wakeFd, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dial.addressDeadline -
                                                                              Clock::now());
      const int timeout =
          static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, kLoopMillis));
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        spdlog::debug("<MqttAd> poll failed :{}", std::generic_category().message(errno));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        eventfd_t ignored;
        (void)::eventfd_read(c.wakeFd, &ignored);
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
          dial.tcpUp = true;
          if (dial.next > 1) {
            spdlog::info(
                "<MqttAd> MQTT broker {} reached at {} (its first address {} did not answer)",
                c.endpoint.host, dial.addresses[dial.next - 1], dial.addresses.front());
          }
          continue;
        }
        failure = Error(std::generic_category().message(soErr));
      } else if (Clock::now() >= dial.addressDeadline) {
        failure = Error("connection attempt timed out");
      } else {
        continue;
      }
      spdlog::debug("<MqttAd> No answer from MQTT broker {} at {} :{}", c.endpoint.host,
                    dial.addresses[dial.next - 1], failure.Text());
      dial.lastErr = std::move(failure);
      if (dialNext()) {
        continue;
      }
      // The last socket is closed by the next attempt's connect at the latest.
      (void)mosquitto_disconnect(c.mosq);
      phase = Phase::kIdle;
      finishAttempt(dial.lastErr);
      continue;
    }

    int rc = MOSQ_ERR_SUCCESS;
    int err = 0;
    const int fd = mosquitto_socket(c.mosq);
    if (fd < 0) {
      rc = MOSQ_ERR_NO_CONN;
    } else {
      int timeout = kLoopMillis;
      if (phase == Phase::kConnecting) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, kLoopMillis));
      }
      pollfd fds[2] = {
          {fd, static_cast<short>(POLLIN | (mosquitto_want_write(c.mosq) ? POLLOUT : 0)), 0},
          {c.wakeFd, POLLIN, 0},
      };
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        spdlog::debug("<MqttAd> poll failed :{}", std::generic_category().message(errno));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        eventfd_t ignored;
        (void)::eventfd_read(c.wakeFd, &ignored);
      }
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        rc = mosquitto_loop_read(c.mosq, 1);
        err = errno;
      }
      // Whatever other threads queued is written now; the socket does not block.
      if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(c.mosq)) {
        rc = mosquitto_loop_write(c.mosq, 1);
        err = errno;
      }
      if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_misc(c.mosq);
        err = errno;
      }
    }

    if (phase == Phase::kConnecting) {
      if (c.connack && *c.connack == 0) {
        phase = Phase::kConnected;
        control->Up();
        finishAttempt({});
        continue;
      }
      Error failure;
      if (c.connack) {
        failure = Error(mosquitto_connack_string(*c.connack));
      } else if (c.disconnectRc) {
        failure = Error(MosqText(*c.disconnectRc, c.disconnectErrno));
      } else if (rc != MOSQ_ERR_SUCCESS) {
        failure = Error(MosqText(rc, err));
      } else if (Clock::now() >= deadline) {
        failure = Error("connection attempt timed out");
        // Closed by the next attempt's connect at the latest.
        (void)mosquitto_disconnect(c.mosq);
      } else {
        continue;
      }
      phase = Phase::kIdle;
      finishAttempt(std::move(failure));
      continue;
    }

    if (rc == MOSQ_ERR_SUCCESS && !c.disconnectRc) {
      continue;
    }
    const std::string cause =
        c.disconnectRc ? MosqText(*c.disconnectRc, c.disconnectErrno) : MosqText(rc, err);
    c.disconnectRc.reset();
    phase = Phase::kIdle;
    acks->ConnectionLost();
    control->Down(cause, options.reconnectMinDelay, options.reconnectMaxDelay);
  }

  if (phase == Phase::kConnected && mosquitto_disconnect(c.mosq) == MOSQ_ERR_SUCCESS) {
    // DISCONNECT is two bytes on a writable socket; if it cannot go now, closing will do.
    (void)mosquitto_loop_write(c.mosq, 1);
  }
  acks->ConnectionLost();
  control->NetworkDone();
}

Error MqttTransport::Start(std::stop_token stop) {
  spdlog::info("<MqttAd> Connecting to MQTT broker ");
  if (client->createErr) {
    // Nothing a retry could change.
    spdlog::error("<MqttAd> Can't connect to MQTT broker :{}", client->createErr.Text());
    return client->createErr;
  }
  control->SetStartRunning(true);
  Error last("no connection attempt made");
  for (int n = 1; n < startFailRetryCount && !stop.stop_requested(); ++n) {
    last = control->RequestAttempt(*client, stop);
    if (!last || stop.stop_requested()) {
      break;
    }
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", n * n);
    if (!options.sleeper->SleepOrStop(std::chrono::seconds(n * n), stop)) {
      break;
    }
  }
  if (stop.stop_requested() && !control->Connected()) {
    last = Error("connection attempts stopped");
  } else if (last) {
    control->Schedule(options.backgroundMinDelay, options.backgroundMaxDelay);
  }
  control->SetStartRunning(false);
  return last;
}

void MqttTransport::runEvents(std::stop_token stop) {
  while (std::optional<Control::ConnEvent> e = control->NextEvent(stop)) {
    if (e->connected) {
      onConnect(stop);
    } else {
      onConnectionLost(e->cause);
    }
  }
}

MqttTransport::SubOutcome MqttTransport::subscribeAndWait(std::vector<std::string> topics,
                                                          std::uint8_t qos,
                                                          std::optional<Clock::time_point> deadline,
                                                          std::stop_token stop) {
  using Kind = SubOutcome::Kind;
  if (client->createErr) {
    return {Kind::kFailed, client->createErr};
  }
  const std::uint64_t lossesBefore = acks->Losses();
  if (!control->Connected()) {
    return {Kind::kNotConnected, Error(mosquitto_strerror(MOSQ_ERR_NO_CONN))};
  }
  std::vector<char*> filters;
  for (std::string& t : topics) {
    filters.push_back(t.data());
  }
  int mid = 0;
  int rc = mosquitto_subscribe_multiple(client->mosq, &mid, static_cast<int>(filters.size()),
                                        filters.data(), qos, 0, nullptr);
  const int err = errno;
  if (rc == MOSQ_ERR_NO_CONN) {
    return {Kind::kNotConnected, Error(MosqText(rc, err))};
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    return {Kind::kFailed, Error(MosqText(rc, err))};
  }
  client->Wake();

  std::vector<int> granted;
  switch (acks->WaitFor(mid, lossesBefore, deadline, stop, granted)) {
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

void MqttTransport::onConnect(std::stop_token stop) {
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  std::map<std::uint8_t, std::vector<std::string>> byQos;
  {
    std::lock_guard lock(subMutex);
    for (const auto& [topic, q] : subs) {
      byQos[q].push_back(topic);
    }
  }
  // Every topic is recorded at subQos, so this is one request.
  for (auto& [q, topics] : byQos) {
    SubOutcome out = subscribeAndWait(std::move(topics), q, std::nullopt, stop);
    if (out.kind == SubOutcome::Kind::kStopped) {
      return;
    }
    // Gone again already: the next connection subscribes them.
    if (out.kind == SubOutcome::Kind::kNotConnected || out.kind == SubOutcome::Kind::kLost) {
      spdlog::debug("<MqttAd> Resubscription abandoned :{}", out.err.Text());
      continue;
    }
    if (out.err) {
      spdlog::error("Can't subscribe. Error :{}", out.err.Text());
    }
  }
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(listenersMux);
    listeners = connectedListeners;
  }
  for (const auto& listener : listeners) {
    listener();
  }
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
}

Error MqttTransport::Subscribe(const std::string& topic) {
  if (topic.empty()) {
    return {};
  }
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  SubOutcome out;
  {
    std::lock_guard lock(subMutex);
    out = subscribeAndWait({topic}, subQos, Clock::now() + options.subscribeTimeout, {});
    switch (out.kind) {
      case SubOutcome::Kind::kGranted:
      // Not connected now, or no longer: the next connection subscribes it with the others.
      case SubOutcome::Kind::kNotConnected:
      case SubOutcome::Kind::kLost:
        subs[topic] = subQos;
        break;
      default:
        break;
    }
  }
  if (out.kind == SubOutcome::Kind::kTimedOut) {
    spdlog::error("<MqttAd> Subscribe operation timed out");
    return out.err;
  }
  if (out.err) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", out.err.Text());
  }
  return out.err;
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  std::lock_guard lock(channelRegMux);
  subChannels[name] = std::move(ch);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> ch,
                                              const std::string& topic, const std::string& service,
                                              const std::string& interface) {
  std::lock_guard lock(channelRegMux);
  subChannels[name] = std::move(ch);
  subFilters[name] = QuonFilter{topic, service, interface};
}

void MqttTransport::OnConnected(std::function<void()> listener) {
  std::lock_guard lock(listenersMux);
  connectedListeners.push_back(std::move(listener));
}

bool MqttTransport::IsConnected() const {
  return control->Connected();
}

void MqttTransport::deliverInbound(std::stop_token stop) {
  while (std::optional<Inbound> in = client->inbound.Pop()) {
    if (stop.stop_requested()) {
      return;
    }
    onMessage(in->topic, in->payload, stop);
  }
}

void MqttTransport::onMessage(const std::string& topic, const std::string& payload,
                              std::stop_token stop) {
  try {
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", topic);
    auto [addr, addrErr] = NewAddressFromString(topic);
    if (addrErr) {
      spdlog::error("<MqttAd> Error processing address :{}", addrErr.Text());
      return;
    }
    // An unreadable payload is delivered with whatever fields could be read.
    auto [msg, ignored] = NewMessageFromBytes(payload);
    auto sharedAddr = std::make_shared<const Address>(std::move(addr));
    auto sharedMsg = std::make_shared<const QuonMessage>(std::move(msg));

    // The registry is copied so that no lock is held while a slow channel is waited for.
    struct Target {
      std::shared_ptr<MessageCh> ch;
      std::optional<QuonFilter> filter;
    };
    std::vector<Target> targets;
    {
      std::lock_guard lock(channelRegMux);
      for (const auto& [name, ch] : subChannels) {
        auto f = subFilters.find(name);
        targets.push_back(
            {ch, f == subFilters.end() ? std::nullopt : std::optional<QuonFilter>(f->second)});
      }
    }

    for (const Target& t : targets) {
      if (!t.ch || !isChannelInterested(t.filter ? &*t.filter : nullptr, topic, *sharedMsg)) {
        continue;
      }
      if (SendWithin(*t.ch, Message{topic, sharedAddr, sharedMsg}, receiveChTimeout, stop)) {
        continue;
      }
      if (stop.stop_requested()) {
        return;
      }
      spdlog::info("<MqttAd> Channel is not read for {}",
                   std::chrono::duration<double>(receiveChTimeout).count());
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  }
}

bool MqttTransport::isChannelInterested(const QuonFilter* filter, const std::string& topic,
                                        const QuonMessage& msg) {
  if (filter == nullptr) {
    return true;
  }
  try {
    return utils::RouteIncludesTopic(filter->Topic, topic) &&
           (filter->Service == "*" || filter->Service == msg.Service) &&
           (filter->Interface == "*" || filter->Interface == msg.Type);
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Filter CRASHED with error :{}", e.what());
    return false;
  }
}

Error MqttTransport::Publish(Address& addr, const QuonMessage& msg) {
  return PublishToTopic(addr.Serialize(), msg);
}

Error MqttTransport::PublishToTopic(const std::string& topic, const QuonMessage& msg) {
  auto [json, err] = msg.SerializeToJson();
  if (err) {
    return err;
  }
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  if (client->createErr) {
    return {};
  }
  // What is published while the broker is away is lost, as the callers expect, rather than
  // piling up in the client.
  if (!control->Connected()) {
    spdlog::debug("<MqttAd> Publish not handed to the client :{}",
                  mosquitto_strerror(MOSQ_ERR_NO_CONN));
    return {};
  }
  // Fire and forget: the packet is queued and the network thread writes it.
  int rc = mosquitto_publish(client->mosq, nullptr, topic.c_str(), static_cast<int>(json.size()),
                             json.data(), pubQos, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    spdlog::debug("<MqttAd> Publish not handed to the client :{}", MosqText(rc, errno));
    return {};
  }
  client->Wake();
  return {};
}

Error MqttTransport::RespondToRequest(const QuonMessage& request, const QuonMessage& response) {
  if (request.ResponseToTopic.empty()) {
    return Error("request has no response topic");
  }
  return PublishToTopic(request.ResponseToTopic, response);
}

std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& brokerUri,
                                                const std::string& clientId,
                                                const std::string& user,
                                                const std::string& password, bool cleanSession,
                                                std::uint8_t subQos, std::uint8_t pubQos,
                                                MqttTransportOptions options) {
  return std::make_unique<MqttTransport>(brokerUri, clientId, user, password, cleanSession, subQos,
                                         pubQos, std::move(options));
}

}  // namespace quonkit
