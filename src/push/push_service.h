// The speakers' push channels. One thread carries a WebSocket connection to every speaker that
// has a push connection open: it keeps each one up by itself (reconnects with back-off, pings,
// notices dead connections, closes on bad frames and on speakers that read nothing, holds every
// buffer within its budget) and hands what arrives to the connection's owner through a sink. The
// owner (a speaker's worker) holds a PushConnection per speaker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "push/disconnect_reason.h"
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
  // Bad input (a broken handshake answer or frame, the owner's Reconnect, a speaker that reads
  // nothing) is retried after `initialBackoff`, doubling up to this while it recurs: a speaker
  // that sends garbage will likely send it again, and every reconnect costs the owner a read.
  std::chrono::milliseconds maxBackoffBadInput{600000};
  // A connection that stays open this long ends a run of bad input: the back-off and its log
  // line start over. Two ping rounds, so the speaker has answered pings on it.
  std::chrono::milliseconds healthyAfter{60000};
  // Bound on the TCP connect and the handshake together.
  std::chrono::milliseconds connectTimeout{10000};
  // An open connection is pinged this often, and is dead when no whole frame (a pong or a
  // message) arrived for `deadAfter`: bytes of a frame that never ends do not count.
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds deadAfter{65000};
  // Bytes waiting to be sent that the speaker takes none of for this long close the connection
  // as misbehaving: a speaker that answers pings reads its socket within milliseconds.
  std::chrono::milliseconds writeStall{10000};
  // A message larger than this closes the connection (1009). Real messages are a few KiB at
  // most (a full preset list); the largest captured one is under 1 KiB.
  std::size_t maxMessageBytes = 64 * 1024;
  // Bytes waiting to be sent beyond this close the connection as misbehaving. The adapter sends
  // only its upgrade request, pings, the latest pong and a close frame, a few hundred bytes, so
  // only a speaker that reads nothing ever fills it.
  std::size_t maxOutboundBytes = 64 * 1024;
  // A speaker that sends more than `maxInboundBytes` within `inboundWindow` closes the
  // connection as misbehaving. A real one sends a few KiB per change, so only a flood meets it,
  // and reading a flood (pings, or messages back to back) would keep the service thread, and
  // the hub's processor, busy for as long as it lasts.
  std::size_t maxInboundBytes = 1024 * 1024;
  std::chrono::milliseconds inboundWindow{10000};
  std::string path = "/";
  std::string protocol = "gabbo";
  std::string userAgent = "vexo-adapter/1.0";
};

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
  // The attempt the event belongs to, counted from 1 per handle; hand it back to Reconnect.
  std::uint64_t generation = 0;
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
  // Closes the connection of attempt `generation` (PushEvent::generation) as broken, because
  // what it carried made no sense to the owner (a document that does not parse). Does nothing
  // when that connection has already ended: a later one is not punished for an earlier one's
  // content. `why` goes into the log line and the event; the bad-input back-off follows.
  void Reconnect(std::string why, std::uint64_t generation);
  // The same for whichever connection is current.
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

// The bytes the service thread holds in buffers (their capacity) for all connections together:
// handshake answers, frames and messages in progress, bytes waiting to be sent.
struct PushBuffers {
  std::size_t now = 0;   // at the last look
  std::size_t peak = 0;  // the most at any look since the service started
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

  // Looked at after every read, write and timer; for tests and benchmarks of the budgets.
  PushBuffers Buffers() const;

 private:
  std::shared_ptr<internal::PushCore> core_;
  std::jthread thread_;
};

}  // namespace vexo::push
