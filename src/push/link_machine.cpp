/*
 * Decides what one connection does next and does no I/O itself. Events go into `On` with the
 * current time, and the actions it returns are for the caller to carry out in order; `Deadline`
 * tells the caller when a timer event is next due. An attempt goes from waiting through connecting
 * and handshaking to open, and `End` takes it back to waiting with a retry time from the backoff.
 * `Connect` gives each attempt a new generation, so that late events of an earlier one can be
 * recognised and dropped.
 */
#include "push/link_machine.h"

#include <algorithm>
#include <utility>

namespace vexo::push {

using Event = LinkMachine::Event;
using Action = LinkMachine::Action;
using State = LinkMachine::State;

std::string_view StateName(State state) {
  switch (state) {
    case State::kWaiting:
      return "waiting";
    case State::kConnecting:
      return "connecting";
    case State::kHandshaking:
      return "handshaking";
    case State::kOpen:
      return "open";
  }
  return "unknown";
}

// Uses the largest unit that divides the duration evenly, so nothing is rounded: 120000 gives "2
// min", 90000 "90 s", 1500 "1500 ms" and zero "0 ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms != 0 && ms % 60000 == 0) {
    return std::to_string(ms / 60000) + " min";
  }
  if (ms != 0 && ms % 1000 == 0) {
    return std::to_string(ms / 1000) + " s";
  }
  return std::to_string(ms) + " ms";
}

LinkMachine::LinkMachine(LinkTimes times, BackoffOptions backoff, bool reachable,
                         Clock::time_point start)
    : times_(times), backoff_(backoff, reachable), retryAt_(start) {}

// The owner's news holds for whatever attempt is current, so it has no generation to match. A
// reconnect may name one, and 0 there means the current attempt.
bool LinkMachine::Stale(const Event& event) const {
  switch (event.kind) {
    case Event::Kind::kReachable:
    case Event::Kind::kMoved:
      return false;
    case Event::Kind::kReconnect:
      return event.generation != 0 && event.generation != generation_;
    case Event::Kind::kTimer:
    case Event::Kind::kConnected:
    case Event::Kind::kAnswered:
    case Event::Kind::kHeard:
    case Event::Kind::kMessage:
    case Event::Kind::kWrote:
    case Event::Kind::kFailed:
      return event.generation != generation_;
  }
  return true;
}

// Has to cover each limit that `OnTimer` tests in the same state: one left out here would be
// noticed only when some other deadline or event came along.
LinkMachine::Clock::time_point LinkMachine::Deadline() const {
  switch (state_) {
    case State::kWaiting:
      return retryAt_;
    case State::kConnecting:
    case State::kHandshaking:
      return startedAt_ + times_.connectTimeout;
    case State::kOpen: {
      Clock::time_point at = std::min(nextPing_, lastHeard_ + times_.deadAfter);
      if (stalledSince_) {
        at = std::min(at, *stalledSince_ + times_.writeStall);
      }
      if (auto healthy = backoff_.HealthyAt()) {
        at = std::min(at, *healthy);
      }
      return at;
    }
  }
  return Clock::time_point::max();
}

std::vector<Action> LinkMachine::On(Event event, Clock::time_point now) {
  if (Stale(event)) {
    return {};
  }
  // What the owner says applies in every state.
  switch (event.kind) {
    case Event::Kind::kReachable:
      // Returns no action even when the retry is brought forward: `Deadline` is then already due,
      // and the next timer event connects. `std::min` keeps a retry that is overdue from moving
      // later.
      if (backoff_.SetReachable(event.reachable) && state_ == State::kWaiting) {
        retryAt_ = std::min(retryAt_, now);
      }
      return {};
    case Event::Kind::kMoved: {
      std::vector<Action> actions;
      if (state_ != State::kWaiting) {
        // Ends the old attempt before `Connect` raises the generation, so the drop and the report
        // carry the old number. The backoff restarts after `End`, which has just counted a failure
        // in it.
        actions = End(DisconnectReason::kClosedLocally, std::move(event.text), 0, now);
      }
      backoff_.Restart();
      for (Action& a : Connect(now)) {
        actions.push_back(std::move(a));
      }
      return actions;
    }
    case Event::Kind::kReconnect:
      if (state_ == State::kWaiting) {
        return {};
      }
      // The speaker is told why only on an open connection: 1007, what it sent was wrong.
      return End(DisconnectReason::kProtocolError, std::move(event.text),
                 state_ == State::kOpen ? 1007 : 0, now);
    case Event::Kind::kFailed:
      // `End` leaves the generation unchanged, so a second failure of the same attempt is not
      // stale. Without this check it would count twice in the backoff and be reported twice.
      if (state_ == State::kWaiting) {
        return {};
      }
      return End(event.reason, std::move(event.text), state_ == State::kOpen ? event.closeCode : 0,
                 now);
    case Event::Kind::kTimer:
      return OnTimer(now);
    default:
      break;
  }

  switch (state_) {
    case State::kWaiting:
      // The connection these came from has ended.
      return {};
    case State::kConnecting:
      if (event.kind == Event::Kind::kConnected) {
        // `startedAt_` stays as it was, so one timeout covers both phases: with 10 s allowed and 7
        // s spent connecting, 3 s remain for the answer.
        state_ = State::kHandshaking;
        return {{.kind = Action::Kind::kSendRequest, .generation = generation_}};
      }
      return {};
    case State::kHandshaking:
      if (event.kind == Event::Kind::kAnswered) {
        state_ = State::kOpen;
        backoff_.Opened(now);
        lastHeard_ = now;
        nextPing_ = now + times_.pingInterval;
        stalledSince_.reset();
        return {{.kind = Action::Kind::kReportOpen, .generation = generation_}};
      }
      return {};
    case State::kOpen:
      switch (event.kind) {
        case Event::Kind::kMessage: {
          lastHeard_ = now;
          // Not a braced list: its elements are const, so the message (up to 64 KiB) would be
          // copied instead of moved.
          std::vector<Action> actions;
          actions.push_back({.kind = Action::Kind::kReportText,
                             .generation = generation_,
                             .text = std::move(event.text)});
          return actions;
        }
        case Event::Kind::kHeard:
          lastHeard_ = now;
          return {};
        case Event::Kind::kWrote:
          // The stall clock runs from the last progress while bytes wait. With a 5 s limit, bytes
          // stuck since second 0 end the connection at 5, but progress at 3 moves that to 8.
          if (event.pending == 0) {
            stalledSince_.reset();
          } else if (event.progressed || !stalledSince_) {
            stalledSince_ = now;
          }
          return {};
        default:
          return {};
      }
  }
  return {};
}

// A timer that fires early does no harm, as each limit is checked against `now` again.
std::vector<Action> LinkMachine::OnTimer(Clock::time_point now) {
  switch (state_) {
    case State::kWaiting:
      if (now < retryAt_) {
        return {};
      }
      return Connect(now);
    case State::kConnecting:
    case State::kHandshaking:
      if (now < startedAt_ + times_.connectTimeout) {
        return {};
      }
      return End(
          DisconnectReason::kTimedOut,
          std::string(state_ == State::kConnecting ? "no connection" : "no handshake answer") +
              " within " + FormatDuration(times_.connectTimeout),
          0, now);
    case State::kOpen: {
      // The limits that end the connection come first, so no ping or healthy report goes out for
      // one that is being given up.
      if (now >= lastHeard_ + times_.deadAfter) {
        return End(DisconnectReason::kTimedOut,
                   "nothing heard for " + FormatDuration(times_.deadAfter), 0, now);
      }
      if (stalledSince_ && now >= *stalledSince_ + times_.writeStall) {
        // Nothing more can be written, so not even a close frame.
        return End(DisconnectReason::kMisbehaving,
                   "speaker read nothing for " + FormatDuration(times_.writeStall), 0, now);
      }
      std::vector<Action> actions;
      if (auto healthy = backoff_.HealthyAt(); healthy && now >= *healthy) {
        actions.push_back({.kind = Action::Kind::kReportHealthy,
                           .generation = generation_,
                           .count = backoff_.Healthy()});
      }
      if (now >= nextPing_) {
        // Counted from `now`, not from the missed time, so a late timer sends one ping and not a
        // burst.
        nextPing_ = now + times_.pingInterval;
        actions.push_back({.kind = Action::Kind::kSendPing, .generation = generation_});
      }
      return actions;
    }
  }
  return {};
}

std::vector<Action> LinkMachine::Connect(Clock::time_point now) {
  ++generation_;
  state_ = State::kConnecting;
  startedAt_ = now;
  stalledSince_.reset();
  return {{.kind = Action::Kind::kConnect, .generation = generation_}};
}

// Must not be called while waiting, which would count a failure for no attempt; the callers check
// this. `wasOpen` is read before the state changes, and the drop is listed ahead of the report.
std::vector<Action> LinkMachine::End(DisconnectReason reason, std::string detail,
                                     std::uint16_t closeCode, Clock::time_point now) {
  const bool wasOpen = state_ == State::kOpen;
  const Backoff::Retry retry = backoff_.Failed(reason, now);
  state_ = State::kWaiting;
  retryAt_ = now + retry.after;
  stalledSince_.reset();
  std::vector<Action> actions;
  actions.push_back(
      {.kind = Action::Kind::kDrop, .generation = generation_, .closeCode = closeCode});
  actions.push_back({.kind = Action::Kind::kReportDown,
                     .generation = generation_,
                     .reason = reason,
                     .text = std::move(detail),
                     .wasOpen = wasOpen,
                     .retry = retry});
  return actions;
}

}  // namespace vexo::push
