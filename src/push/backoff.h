// When a speaker's push connection is tried again: the back-off policy alone, without sockets or
// threads, so that every wait can be checked against a clock held in the test's hand. The waits
// depend on why the last attempt ended and on what the speaker's HTTP side last said.
#pragma once

#include <chrono>
#include <optional>

#include "push/disconnect_reason.h"

namespace vexo::push {

struct BackoffOptions {
  // Ordinary failures: the first retry waits `initial`, each further one twice as long, up to
  // the cap that fits whether the speaker answers HTTP.
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds maxReachable{8000};
  std::chrono::milliseconds maxUnreachable{60000};
  // A refusal while the speaker answers HTTP means it has no push channel: retried this rarely.
  std::chrono::milliseconds refusedRetry{600000};
  // Bad input (a broken handshake or frame, a document that makes no sense, a speaker that reads
  // nothing): `initial`, doubling up to this while it recurs, since reconnecting will not mend it.
  std::chrono::milliseconds maxBadInput{600000};
  // A connection that stays open this long ends a run of bad input and starts the ordinary
  // back-off over.
  std::chrono::milliseconds healthyAfter{60000};
};

// Not thread-safe; one per speaker's connection, used by the connection's state machine.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Wait {
    kOrdinary,  // the doubling back-off
    kRefused,   // the rare retry of a speaker without a push channel
    kBadInput,  // the back-off of a run of bad input
  };
  struct Retry {
    std::chrono::milliseconds after{0};
    Wait wait = Wait::kOrdinary;
    // The failure starts a run (of refusals or of bad input) that is logged once: the first of
    // the run is said at a level the operator sees, the ones after it quietly.
    bool firstOfRun = false;
    bool operator==(const Retry&) const = default;
  };

  explicit Backoff(BackoffOptions options = {}, bool reachable = true);

  // A connection opened (its handshake succeeded) at `now`.
  void Opened(Clock::time_point now);
  // The attempt failed, or the open connection ended, for `reason` at `now`: how long to wait
  // before the next attempt. kClosedLocally waits nothing and changes nothing.
  [[nodiscard]] Retry Failed(DisconnectReason reason, Clock::time_point now);
  // When the open connection will have stayed up long enough to end the current run of bad
  // input; nullopt when no run goes on or no connection is open.
  std::optional<Clock::time_point> HealthyAt() const;
  // The open connection reached HealthyAt: the run of bad input is over. Returns how many closes
  // on bad input it had.
  int Healthy();
  // What the owner last said of the speaker's HTTP answers. Returns true when the speaker answers
  // again after it did not and the current wait is the ordinary back-off: a waiting attempt may
  // then be made at once (the back-off starts over).
  bool SetReachable(bool reachable);
  bool Reachable() const { return reachable_; }
  // Everything starts over: the speaker moved to another address.
  void Restart();

 private:
  BackoffOptions options_;
  bool reachable_;
  int failures_ = 0;       // ordinary failures since a connection last stayed up `healthyAfter`
  int badInput_ = 0;       // closes on bad input since a connection last stayed up `healthyAfter`
  bool refusing_ = false;  // refused while reachable, and nothing opened since
  Wait last_ = Wait::kOrdinary;
  std::optional<Clock::time_point> openedAt_;
};

}  // namespace vexo::push
