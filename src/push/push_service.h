// The speakers' push channels. One thread carries a WebSocket connection to every speaker that
// has a push connection open: it keeps each one up by itself (reconnects with back-off, pings,
// notices dead connections, closes on bad frames) and hands what arrives to the connection's
// owner through a sink. The owner (a speaker's worker) holds a PushConnection per speaker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quonkit/error.h"

namespace vexo::push {

inline constexpr int kPushPort = 8080;

struct PushOptions {
  // Reconnecting: the first retry waits `initialBackoff`, each further failure doubles the wait
  // up to the cap that fits what the owner last said of the speaker (SetSpeakerReachable).
  std::chrono::milliseconds initialBackoff{1000};
  std::chrono::milliseconds maxBackoffReachable{8000};
  std::chrono::milliseconds maxBackoffUnreachable{60000};
  // A speaker that refuses the connection while it answers HTTP has no push channel: it is
  // retried this rarely.
  std::chrono::milliseconds refusedRetry{600000};
  // Bound on the TCP connect and the handshake together.
  std::chrono::milliseconds connectTimeout{10000};
  // An open connection is pinged this often, and is dead when nothing (pong or frame) arrived
  // for `deadAfter`.
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds deadAfter{65000};
  // A message larger than this closes the connection.
  std::size_t maxMessageBytes = 1024 * 1024;
  std::string path = "/";
  std::string protocol = "gabbo";
  std::string userAgent = "vexo-adapter/1.0";
};

// Why a connection ended or an attempt failed.
enum class DisconnectReason {
  kRefused,        // connection refused, or the upgrade answered with a status other than 101
  kTimedOut,       // no connection or handshake in time, or nothing heard for `deadAfter`
  kUnreachable,    // no route, host unreachable, or another failure to connect
  kClosedByPeer,   // the speaker closed or reset the connection
  kProtocolError,  // a broken handshake answer or frame, or the owner's Reconnect
  kClosedLocally,  // SetAddress moved the connection elsewhere
};

// "refused", "timed out", "unreachable", "closed by peer", "protocol error", "closed locally".
std::string_view DisconnectReasonText(DisconnectReason reason);

struct PushEvent {
  enum class Kind {
    kConnected,     // the handshake is done; nothing has been read yet
    kText,          // one whole text message
    kDisconnected,  // a connection ended, or an attempt failed
  };
  Kind kind = Kind::kConnected;
  std::string text;                                           // kText
  DisconnectReason reason = DisconnectReason::kClosedByPeer;  // kDisconnected
  std::string detail;                                         // kDisconnected: for log lines
};

// Called on the service thread, one event at a time, in order: every attempt ends with either
// kConnected (then any number of kText, then one kDisconnected) or a lone kDisconnected. It
// must only hand the event on without blocking (a TrySend into an unbounded or roomy queue):
// it holds up every speaker's connection while it runs, and a handle's destructor waits for it.
using PushSink = std::function<void(PushEvent)>;

struct PushTarget {
  std::string label;  // names the speaker in log lines (its device id)
  std::string ip;     // IPv4 or IPv6 literal, IPv6 with or without brackets
  int port = kPushPort;
  // What the owner knows of the speaker's HTTP answers when it opens; see SetSpeakerReachable.
  bool reachable = true;
};

namespace internal {
class PushCore;
struct SinkSlot;
}  // namespace internal

// The handle of one speaker's push connection, made by PushService::Open. Destroying it (or
// assigning over it) closes the connection; once the destructor has returned the sink is never
// called again, and if the sink is running on the service thread at that moment, the
// destructor waits for it to return. It may also be destroyed from inside the sink. A handle
// may outlive its service; it then does nothing. Methods may be called from any thread, but
// one handle from one thread at a time.
class PushConnection {
 public:
  PushConnection() = default;  // holds no connection
  PushConnection(PushConnection&& other) noexcept;
  PushConnection& operator=(PushConnection&& other) noexcept;
  PushConnection(const PushConnection&) = delete;
  PushConnection& operator=(const PushConnection&) = delete;
  ~PushConnection();

  explicit operator bool() const { return core_ != nullptr; }

  // Tells whether the speaker answers HTTP, which sets the back-off cap. When it answers again
  // after it did not, a connection waiting for its retry is tried at once (unless it waits out
  // a refusal). Repeating the current value does nothing, so it may be called after every read.
  void SetSpeakerReachable(bool reachable);
  // Moves the connection to `ip` (the speaker changed address): the current connection or
  // attempt ends (kDisconnected, kClosedLocally) and a new one starts at once. Fails when `ip`
  // is not an IP literal; the connection then stays where it is.
  [[nodiscard]] quonkit::Error SetAddress(const std::string& ip);
  // Closes the current connection as broken, because what it carried made no sense to the
  // owner (a document that does not parse). `why` goes into the log line and the event; the
  // usual reconnect follows.
  void Reconnect(std::string why);

 private:
  friend class PushService;
  PushConnection(std::shared_ptr<internal::PushCore> core, std::uint64_t id,
                 std::shared_ptr<internal::SinkSlot> slot);
  void Close();

  std::shared_ptr<internal::PushCore> core_;
  std::uint64_t id_ = 0;
  std::shared_ptr<internal::SinkSlot> slot_;
};

// Owns the service thread and every connection's socket. Thread-safe.
class PushService {
 public:
  explicit PushService(PushOptions options = {});
  // Closes every connection (no events are sent for them) and joins the thread.
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  // Opens a connection to ws://ip:port/ and keeps it up until the handle is destroyed; the
  // first attempt starts at once. Fails when `target.ip` is not an IP literal, the port is out
  // of range, the sink is empty, or the service could not set up its thread's wake-up channel.
  [[nodiscard]] quonkit::Result<PushConnection> Open(PushTarget target, PushSink sink);

 private:
  std::shared_ptr<internal::PushCore> core_;
  std::jthread thread_;
};

}  // namespace vexo::push
