/*
 * Turns what is observed about one speaker into a state and into the actions its worker has to
 * perform. On() takes one event, moves the state through Enter() and returns the actions; it
 * performs none, so the caller carries them out and feeds the outcome back as further events.
 * IsLost() and IsDisplaced() sort the states into the groups that the transitions and the queries
 * share. The time the push channel went down is kept beside the state, because a long outage can
 * start a search on its own.
 */
#include "speaker/presence.h"

#include <utility>

namespace vexo::speaker {
namespace {

using State = Presence::State;
using Kind = Presence::Event::Kind;
using Action = Presence::Action;

bool IsDisplaced(State s) {
  switch (s) {
    case State::kDisplaced:
    case State::kDisplacedNotFound:
      return true;
    case State::kAnswering:
    case State::kDoubtful:
    case State::kSearching:
    case State::kNotFound:
    case State::kFoundElsewhere:
      return false;
  }
  return false;
}

// Both displaced states are lost as well, so code that needs to tell a displaced speaker from a
// merely silent one has to ask IsDisplaced().
bool IsLost(State s) {
  switch (s) {
    case State::kSearching:
    case State::kNotFound:
    case State::kDisplaced:
    case State::kDisplacedNotFound:
      return true;
    case State::kAnswering:
    case State::kDoubtful:
    case State::kFoundElsewhere:
      return false;
  }
  return false;
}

}  // namespace

Presence::Presence(State initial, std::optional<Clock::time_point> pushDownSince)
    : state_(initial), pushDownSince_(pushDownSince) {}

// Moving between the two displaced states keeps answeredBy_, so the other speaker's id survives a
// search that ends or waits; entering any other state drops it.
void Presence::Enter(State state) {
  state_ = state;
  if (!IsDisplaced(state)) {
    answeredBy_.clear();
  }
}

bool Presence::AddressTrusted() const {
  return !IsDisplaced(state_);
}

bool Presence::Lost() const {
  return IsLost(state_);
}

// After kCheckFirst the read's own event moves the state, and the second call decides: from
// kDoubtful, an answer by the speaker itself leads to kAnswering and so to kSend.
Presence::CommandFate Presence::ForCommand() const {
  switch (state_) {
    case State::kAnswering:
    case State::kFoundElsewhere:
      return CommandFate::kSend;
    case State::kDoubtful:
    case State::kNotFound:
      // Whoever answers there now shows who it is before anything is posted.
      return CommandFate::kCheckFirst;
    case State::kSearching:
    case State::kDisplaced:
      return CommandFate::kHold;
    case State::kDisplacedNotFound:
      return CommandFate::kUnsendable;
  }
  return CommandFate::kUnsendable;
}

Presence::Actions Presence::On(const Event& event, Clock::time_point now) {
  switch (event.kind) {
    case Kind::kAnswered:
      // Tested before Enter() overwrites the state: only a lost speaker has a search to stop and
      // perhaps a held command to release.
      if (IsLost(state_)) {
        // Back where it was last seen (a reboot, a cable): it is not looked for any more.
        Enter(State::kAnswering);
        return {Action::kStopLooking, Action::kReleaseHeld};
      }
      Enter(State::kAnswering);
      return {};

    case Kind::kNoAnswer:
      if (IsLost(state_)) {
        return {};
      }
      // With kLostAfter at 3, the first and second silent exchanges give kDoubtful and the third
      // starts the search. A fourth stops at the IsLost() test above, so kLookFor is not repeated.
      if (event.inARow >= kLostAfter) {
        Enter(State::kSearching);
        return {Action::kLookFor};
      }
      Enter(State::kDoubtful);
      return {};

    case Kind::kWrongIdentity:
      if (IsDisplaced(state_)) {
        // The same episode: told once.
        return {};
      }
      // Also reached from kSearching and kNotFound, which are lost but not displaced: the search
      // is then asked for again and the warning given.
      Enter(State::kDisplaced);
      answeredBy_ = event.other;
      return {Action::kWarnDisplaced, Action::kLookFor};

    case Kind::kPushUp:
      // The state stays as it is: a connected channel ends the outage but does not lift a doubt,
      // which takes an answer or a find.
      pushDownSince_.reset();
      return {};

    case Kind::kPushDown:
      if (!pushDownSince_) {
        // A channel that drops may mean the speaker has gone, or came back elsewhere.
        pushDownSince_ = now;
        if (state_ == State::kAnswering || state_ == State::kFoundElsewhere) {
          Enter(State::kDoubtful);
        }
        return {};
      }
      // Measured from the first drop, since repeated failures leave pushDownSince_ alone. With a
      // drop at 0 s, a silent failure at 10 s changes nothing and one at 31 s starts the search.
      if (!IsLost(state_) && event.httpSilent && now - *pushDownSince_ >= kPushLostAfter) {
        Enter(State::kSearching);
        return {Action::kLookFor};
      }
      return {};

    case Kind::kSearchRuns:
      // Any other state ignores the locator's answer, so one that arrives after the speaker has
      // answered cannot make it lost again.
      if (state_ == State::kNotFound) {
        Enter(State::kSearching);
      } else if (state_ == State::kDisplacedNotFound) {
        Enter(State::kDisplaced);
      }
      return {};

    case Kind::kSearchWaits:
      if (state_ == State::kSearching) {
        Enter(State::kNotFound);
      } else if (state_ == State::kDisplaced) {
        Enter(State::kDisplacedNotFound);
      }
      return {};

    case Kind::kSearchEnded:
      if (state_ == State::kSearching) {
        // The held command is tried once more where the speaker was last seen.
        Enter(State::kNotFound);
        return {Action::kReleaseHeld};
      }
      if (state_ == State::kDisplaced) {
        // Released only to be given up: nothing may go to that address.
        Enter(State::kDisplacedNotFound);
        return {Action::kReleaseHeld};
      }
      return {};

    case Kind::kFound:
      if (IsLost(state_)) {
        Enter(State::kFoundElsewhere);
        return {Action::kStopLooking, Action::kReleaseHeld};
      }
      Enter(State::kFoundElsewhere);
      return {};

    case Kind::kUnreached:
      // The state is left alone here; only what the probe or the search reports can change it.
      switch (state_) {
        case State::kAnswering:
        case State::kDoubtful:
        case State::kFoundElsewhere:
          // It may only have missed a beat.
          return {Action::kProbe};
        case State::kNotFound:
        case State::kDisplacedNotFound:
          // Between two searches: the next may be due.
          return {Action::kLookFor};
        case State::kSearching:
        case State::kDisplaced:
          return {};
      }
      return {};
  }
  return {};
}

std::string_view StateName(Presence::State state) {
  switch (state) {
    case State::kAnswering:
      return "answering";
    case State::kDoubtful:
      return "doubtful";
    case State::kSearching:
      return "searching";
    case State::kNotFound:
      return "not found";
    case State::kDisplaced:
      return "displaced";
    case State::kDisplacedNotFound:
      return "displaced, not found";
    case State::kFoundElsewhere:
      return "found elsewhere";
  }
  return "?";
}

// Names come in table order, not in the order the actions were listed: kReleaseHeld with
// kStopLooking gives "{stop looking, release held}", and no action gives "{}".
std::string ActionNames(Presence::Actions actions) {
  static constexpr std::pair<Action, const char*> kNames[] = {
      {Action::kLookFor, "look for"},
      {Action::kStopLooking, "stop looking"},
      {Action::kReleaseHeld, "release held"},
      {Action::kProbe, "probe"},
      {Action::kWarnDisplaced, "warn displaced"},
  };
  std::string out = "{";
  for (const auto& [action, name] : kNames) {
    if (actions.Has(action)) {
      out += out.size() > 1 ? ", " : "";
      out += name;
    }
  }
  return out + "}";
}

}  // namespace vexo::speaker
