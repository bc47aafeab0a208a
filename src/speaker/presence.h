// Whether a speaker is where its worker looks for it, as one state machine. A speaker is known by
// its device id and its address is only where it was last seen: what each exchange, push
// connection and search tells of it goes in as an event, and what follows (look for it, stop
// looking, run the held command again, ...) comes out as actions that the worker performs.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::speaker {

// Used by one thread (the speaker's worker).
class Presence {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    kAnswering,          // answers at its address as itself
    kDoubtful,           // since its last answer an exchange went unanswered or its push channel
                         // dropped: a command first checks who answers there
    kSearching,          // stopped answering: the locator looks for it now; commands wait
    kNotFound,           // stopped answering and the last search missed it; looked for again
                         // later, read where last seen meanwhile
    kDisplaced,          // another speaker answers at its address: looked for now; nothing is
                         // posted there, commands wait
    kDisplacedNotFound,  // the same, and the last search missed it: commands are dropped
    kFoundElsewhere,     // the locator confirmed it (GET /info) at the address it was just given
  };

  struct Event {
    enum class Kind {
      kAnswered,       // an exchange was answered by the speaker itself (its device id or, at an
                       // address no other speaker answered at, none); any status counts
      kNoAnswer,       // an exchange got no answer at all; `inARow` counts them
      kWrongIdentity,  // an answer from its address named another speaker, `other`
      kPushUp,         // its push channel connected, or ended for a reason that says nothing of
                       // the speaker (it has none; it was moved on purpose)
      kPushDown,       // its push channel dropped or failed to reconnect; `httpSilent`: HTTP got
                       // no answer at the last exchange either
      kSearchRuns,     // the locator's answer to kLookFor: it looks now
      kSearchWaits,    // the locator's answer to kLookFor: it looks again later (back-off)
      kSearchEnded,    // a search that looked for it ended without finding it
      kFound,          // it answers GET /info at the address it is given now (found by the
                       // locator, or listed there by a scan)
      kUnreached,      // a command has not reached it (nothing connected, or never sent)
    };
    Kind kind = Kind::kAnswered;
    int inARow = 0;
    std::string other{};
    bool httpSilent = false;
  };

  enum class Action : std::uint8_t {
    kLookFor = 1,         // Locator::Lost; its answer comes back as kSearchRuns or kSearchWaits
    kStopLooking = 2,     // Locator::Answering
    kReleaseHeld = 4,     // the command held for the search runs once more, first
    kProbe = 8,           // quick reads, then the unreached command runs again or gives way
    kWarnDisplaced = 16,  // once per episode: AnsweredBy() answers at its address
  };
  class Actions {
   public:
    constexpr Actions() = default;
    constexpr Actions(std::initializer_list<Action> actions) {
      for (Action a : actions) {
        bits_ |= static_cast<std::uint8_t>(a);
      }
    }
    constexpr bool Has(Action a) const { return (bits_ & static_cast<std::uint8_t>(a)) != 0; }
    constexpr bool Empty() const { return bits_ == 0; }
    friend constexpr bool operator==(Actions, Actions) = default;

   private:
    std::uint8_t bits_ = 0;
  };

  // What a command about to run may do.
  enum class CommandFate {
    kSend,        // run it
    kCheckFirst,  // read the speaker once (which tells who answers), then ask again
    kHold,        // wait for the search in progress
    kUnsendable,  // nothing may go to its address: it has not reached the speaker
  };

  // Exchanges in a row without an answer after which a speaker counts as gone.
  static constexpr int kLostAfter = 3;
  // A push channel down this long, with no answer over HTTP either, means the speaker is gone.
  static constexpr auto kPushLostAfter = std::chrono::seconds(30);

  // `pushDownSince`: when its push channel went down; none while it is up (tests start a
  // machine in any condition this way).
  explicit Presence(State initial = State::kAnswering,
                    std::optional<Clock::time_point> pushDownSince = std::nullopt);

  // The only place the state changes. `now` comes from the worker's injectable clock.
  [[nodiscard]] Actions On(const Event& event, Clock::time_point now);

  State Current() const { return state_; }
  // In the displaced states, the device id that answered at its address; empty otherwise.
  const std::string& AnsweredBy() const { return answeredBy_; }
  // False while another speaker answers at its address: nothing is posted there, and an answer
  // without a device id is not taken for this speaker's.
  bool AddressTrusted() const;
  // Counts as gone: searching, not found or displaced.
  bool Lost() const;
  CommandFate ForCommand() const;

 private:
  void Enter(State state);

  State state_;
  std::optional<Clock::time_point> pushDownSince_;
  std::string answeredBy_;
};

std::string_view StateName(Presence::State state);
std::string ActionNames(Presence::Actions actions);

}  // namespace vexo::speaker
