// One speaker's push connection as a state machine: which attempt is current, when to connect,
// ping, give up, close or retry, and what to tell the owner. It does no I/O: the service thread
// feeds it events, each tagged with the generation (the attempt) it belongs to, and performs the
// actions it returns. An event of an earlier attempt (a frame, a timer, an I/O result) is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "push/backoff.h"
#include "push/disconnect_reason.h"

namespace vexo::push {

struct LinkTimes {
  // Bound on the TCP connect and the handshake together.
  std::chrono::milliseconds connectTimeout{10000};
  // An open connection is pinged this often, and is dead when no whole frame (a pong or a
  // message) arrived for `deadAfter`.
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds deadAfter{65000};
  // Bytes waiting to be sent that the speaker takes none of for this long mean it reads nothing.
  std::chrono::milliseconds writeStall{10000};
};

// Not thread-safe: the service thread alone drives it.
class LinkMachine {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    kWaiting,      // for the retry (or the first attempt)
    kConnecting,   // TCP connect under way
    kHandshaking,  // upgrade request sent, answer awaited
    kOpen,         // frames flow
  };

  struct Event {
    enum class Kind {
      kTimer,      // Deadline() was due when the event was made
      kConnected,  // the attempt's TCP connection is up
      kAnswered,   // the handshake answer agreed to the upgrade
      kHeard,      // whole control or binary frames arrived
      kMessage,    // a whole text message arrived: `text`
      kWrote,      // a write was tried: `progressed`, `pending` bytes still waiting
      kFailed,     // the attempt or connection failed: `reason`, `text`, `closeCode`
      kReconnect,  // the owner found what the connection carried broken: `text`
      kReachable,  // the owner's word on the speaker's HTTP answers: `reachable`
      kMoved,      // the speaker moved: `text` says where; start over there
    };
    Kind kind = Kind::kTimer;
    // The attempt the event belongs to. kReconnect: 0 means whichever is current; kReachable and
    // kMoved belong to none.
    std::uint64_t generation = 0;
    DisconnectReason reason = DisconnectReason::kClosedByPeer;
    std::string text{};
    std::uint16_t closeCode = 0;  // kFailed on an open connection: the close frame to send
    std::size_t pending = 0;
    bool progressed = false;
    bool reachable = false;
  };

  struct Action {
    enum class Kind {
      kConnect,        // open a socket for attempt `generation` and connect it
      kSendRequest,    // write the upgrade request
      kSendPing,       // queue a ping
      kDrop,           // send a close frame with `closeCode` unless 0, then close the socket
      kReportOpen,     // log the open channel, tell the owner kConnected
      kReportText,     // tell the owner kText with `text`
      kReportDown,     // log, tell the owner kDisconnected: `reason`, `text`, `wasOpen`, `retry`
      kReportHealthy,  // log that a run of `count` closes on bad input is over
    };
    Kind kind = Kind::kConnect;
    std::uint64_t generation = 0;
    DisconnectReason reason = DisconnectReason::kClosedByPeer;
    std::string text{};
    std::uint16_t closeCode = 0;
    bool wasOpen = false;
    Backoff::Retry retry{};
    int count = 0;
    bool operator==(const Action&) const = default;
  };

  // Waits for its first attempt until `start`.
  LinkMachine(LinkTimes times, BackoffOptions backoff, bool reachable, Clock::time_point start);

  // The only place the state changes. Events of another generation are dropped (no actions).
  [[nodiscard]] std::vector<Action> On(Event event, Clock::time_point now);

  State GetState() const { return state_; }
  // The current (or last) attempt; 0 before the first.
  std::uint64_t Generation() const { return generation_; }
  // When a kTimer event is next due.
  Clock::time_point Deadline() const;

 private:
  bool Stale(const Event& event) const;
  std::vector<Action> Connect(Clock::time_point now);
  std::vector<Action> End(DisconnectReason reason, std::string detail, std::uint16_t closeCode,
                          Clock::time_point now);
  std::vector<Action> OnTimer(Clock::time_point now);

  LinkTimes times_;
  Backoff backoff_;
  State state_ = State::kWaiting;
  std::uint64_t generation_ = 0;
  Clock::time_point retryAt_;    // kWaiting
  Clock::time_point startedAt_;  // kConnecting, kHandshaking: when the attempt began
  Clock::time_point lastHeard_;  // kOpen
  Clock::time_point nextPing_;   // kOpen
  // kOpen: since when bytes wait to be sent without the speaker taking any.
  std::optional<Clock::time_point> stalledSince_;
};

std::string_view StateName(LinkMachine::State state);
// How a wait reads in log lines: "50 ms", "8 s", "10 min".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace vexo::push
