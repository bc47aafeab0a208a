/*
 * Runs a small MQTT server on one background thread that polls three descriptors: the listening
 * socket, an eventfd used as a wake-up call, and the current client. Received bytes gather in a
 * buffer, from which HandlePackets() cuts whole packets, answers them and records the
 * subscriptions. Test threads steer it through sets and a flag under a mutex, and wait on a
 * condition variable that is notified after each CONNECT and SUBSCRIBE. Client sockets are touched
 * by the server thread alone, which is why DropClient() only leaves a request and wakes it.
 */
#include "tests/support/scripted_broker.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Packet types sit in the high four bits of the first byte; the low four carry flags and are
// masked off before comparing.
constexpr unsigned char kConnect = 0x10;
constexpr unsigned char kPublish = 0x30;
constexpr unsigned char kSubscribe = 0x80;
constexpr unsigned char kPingReq = 0xC0;
constexpr unsigned char kDisconnect = 0xE0;

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test process. Errors are not
// reported to the caller.
void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string Packet(unsigned char type, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  std::size_t len = body.size();
  // Writes the length in base 128, lowest digit first, with the top bit set while more digits
  // follow: 200 becomes 0xC8 0x01 (72 + 128, then 1). The do-while makes an empty body still yield
  // its one length byte, 0x00.
  do {
    unsigned char b = len % 128;
    len /= 128;
    out.push_back(static_cast<char>(len > 0 ? (b | 0x80) : b));
  } while (len > 0);
  return out + body;
}

// Reads a big-endian 16-bit number: 0x01 0x02 gives 258. The casts keep bytes above 0x7F from
// being sign-extended. The caller makes sure that `at + 1` lies inside the string.
std::uint16_t Be16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                    static_cast<unsigned char>(s[at + 1]));
}

}  // namespace

ScriptedBroker::ScriptedBroker() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The port stays zero, so bind() picks a free one and getsockname() reads it back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || wakeFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted broker cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve() uses both descriptors from its first round.
  server_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

ScriptedBroker::~ScriptedBroker() {
  // The stop flag is set before the wake-up, so the thread finds it when poll() returns instead of
  // sleeping out its time-out. The descriptors are closed only after the join, when nothing polls
  // them any more.
  server_.request_stop();
  (void)::eventfd_write(wakeFd_, 1);
  server_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::string ScriptedBroker::Uri() const {
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

void ScriptedBroker::Refuse(const std::string& topic) {
  std::lock_guard lock(mu_);
  refused_.insert(topic);
}

void ScriptedBroker::Hold(const std::string& topic) {
  std::lock_guard lock(mu_);
  held_.insert(topic);
}

void ScriptedBroker::DropClient() {
  {
    std::lock_guard lock(mu_);
    // The flag must be set before the wake-up is written, or the thread could wake and find
    // nothing to do. Several requests before it wakes count as one, and one made without a client
    // is used up without effect.
    dropRequested_ = true;
  }
  (void)::eventfd_write(wakeFd_, 1);
}

bool ScriptedBroker::WaitForConnections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Each CONNECT appends an entry that is never removed, so this counts past connections too:
  // after one reconnect it is 2.
  return changed_.wait_for(lock, timeout,
                           [&] { return subscribes_.size() >= static_cast<std::size_t>(count); });
}

bool ScriptedBroker::WaitForSubscribes(int index, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // The size test must come first, as the entry does not exist until that connection's CONNECT
    // has been handled.
    return subscribes_.size() > static_cast<std::size_t>(index) &&
           subscribes_[index].size() >= count;
  });
}

std::vector<std::vector<std::string>> ScriptedBroker::Subscribes(int index) const {
  std::lock_guard lock(mu_);
  if (subscribes_.size() <= static_cast<std::size_t>(index)) {
    return {};
  }
  return subscribes_[index];
}

void ScriptedBroker::Serve(std::stop_token stop) {
  int client = -1;
  std::string buf;
  while (!stop.stop_requested()) {
    pollfd fds[3] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {client, POLLIN, 0}};
    // Without a client only two entries are polled, and the third keeps its initial revents of 0.
    // The one-second limit bounds how long a stop request can go unseen.
    if (::poll(fds, client >= 0 ? 3 : 2, 1000) < 0) {
      continue;
    }
    bool drop = false;
    if ((fds[1].revents & POLLIN) != 0) {
      // Reading resets the eventfd counter; otherwise poll() would report it again at once, in
      // every round.
      eventfd_t ignored;
      (void)::eventfd_read(wakeFd_, &ignored);
      std::lock_guard lock(mu_);
      drop = std::exchange(dropRequested_, false);
    }
    if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[4096];
      ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) {
        drop = true;
      } else {
        buf.append(chunk, static_cast<std::size_t>(n));
        // A drop already requested short-circuits the call, so the bytes just received are not
        // answered.
        drop = drop || !HandlePackets(client, buf);
      }
    }
    // Done before accepting, so a drop meant for the old client cannot hit one that connects in
    // the same round.
    if (drop && client >= 0) {
      ::close(client);
      client = -1;
      buf.clear();
    }
    if ((fds[0].revents & POLLIN) != 0) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // The newest client replaces the present one. The buffer is cleared so that half a packet
        // from the old connection is not read as the start of the new stream.
        if (client >= 0) {
          ::close(client);
        }
        client = fd;
        buf.clear();
      }
    }
  }
  if (client >= 0) {
    ::close(client);
  }
}

bool ScriptedBroker::HandlePackets(int fd, std::string& buf) {
  while (!buf.empty()) {
    // Fixed header: type byte, then the remaining length in at most four base-128 digits.
    std::size_t len = 0;
    std::size_t pos = 1;
    bool lengthRead = false;
    while (!lengthRead && pos < buf.size() && pos <= 4) {
      auto b = static_cast<unsigned char>(buf[pos]);
      // Each digit adds seven bits, lowest first: 0xC8 0x01 gives 72 + (1 << 7) = 200.
      len |= static_cast<std::size_t>(b & 0x7F) << (7 * (pos - 1));
      lengthRead = (b & 0x80) == 0;
      ++pos;
    }
    if (!lengthRead) {
      return pos <= 4;  // more bytes to come, unless the length is malformed
    }
    // The body is still incomplete. The buffer is left untouched, and the header is parsed again
    // when more bytes have come.
    if (buf.size() < pos + len) {
      return true;
    }
    const auto type = static_cast<unsigned char>(buf[0]);
    const std::string body = buf.substr(pos, len);
    buf.erase(0, pos + len);

    switch (type & 0xF0) {
      case kConnect: {
        {
          // Recorded before the CONNACK goes out, so a client that sees itself connected is
          // already counted. Its SUBSCRIBE packets land in this last entry.
          std::lock_guard lock(mu_);
          subscribes_.emplace_back();
        }
        changed_.notify_all();
        // The length is given because "\0\0" taken as a C string would be empty. The two zero
        // bytes say "no session present" and "accepted".
        WriteAll(fd, Packet(0x20, std::string("\0\0", 2)));
        break;
      }
      case kSubscribe: {
        if (body.size() < 2) {
          return false;
        }
        std::string ack = body.substr(0, 2);  // packet id
        std::vector<std::string> topics;
        bool hold = false;
        // Each entry is a two-byte length, the filter and a QoS byte. For "a/b" at offset 2, n is
        // 3, the body needs at least 8 bytes, and the next entry starts at 8.
        for (std::size_t at = 2; at + 2 <= body.size();) {
          std::size_t n = Be16(body, at);
          if (at + 2 + n + 1 > body.size()) {
            return false;
          }
          std::string topic = body.substr(at + 2, n);
          auto qos = static_cast<unsigned char>(body[at + 2 + n]);
          at += 2 + n + 1;
          std::lock_guard lock(mu_);
          // One held topic withholds the SUBACK for the whole packet, since a SUBACK answers all
          // its filters together.
          hold = hold || held_.contains(topic);
          ack.push_back(static_cast<char>(refused_.contains(topic) ? 0x80 : qos));
          topics.push_back(std::move(topic));
        }
        {
          // Recorded before any answer, and also for held packets, so tests can wait for a
          // SUBSCRIBE that gets no reply.
          std::lock_guard lock(mu_);
          subscribes_.back().push_back(topics);
        }
        changed_.notify_all();
        if (!hold) {
          WriteAll(fd, Packet(0x90, ack));
        }
        break;
      }
      case kPublish: {
        // QoS 1: topic length, topic, packet id.
        if ((type & 0x06) == 0x02 && body.size() >= 2) {
          // The packet id follows the topic: with "a/b" it is at offset 5, so the body needs 7
          // bytes. QoS 0 messages carry no id and get no answer.
          std::size_t at = 2 + Be16(body, 0);
          if (at + 2 <= body.size()) {
            WriteAll(fd, Packet(0x40, body.substr(at, 2)));
          }
        }
        break;
      }
      case kPingReq:
        WriteAll(fd, Packet(0xD0, ""));
        break;
      case kDisconnect:
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace testsupport
