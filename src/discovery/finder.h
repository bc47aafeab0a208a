// The search for speakers that are not where they were last seen: "where is this device id
// now?". A speaker is known by its device id; its address is only where it was last seen. When a
// worker says its speaker is not there, a short mDNS browse looks for it (one browse at a time
// for the whole adapter, shared by every speaker looked for, with a back-off per speaker), and
// announcements heard between browses are checked at once. A speaker is placed at an address
// only when GET /info there gives its device id, and leaves the search once found.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "discovery/mdns/resolver.h"
#include "discovery/mdns/service_entry.h"
#include "model/states.h"
#include "quonkit/error.h"
#include "quonkit/sleeper.h"
#include "speaker/http.h"
#include "speaker/locator.h"
#include "speaker/records.h"
#include "utils/guarded.h"

namespace vexo::discovery {

struct FinderOptions {
  // The longest browse.
  std::chrono::milliseconds browseTime = std::chrono::seconds(5);
  // Between two browses for a speaker that stays missing: the first wait, doubled after each
  // browse that did not find it, up to the last.
  std::chrono::milliseconds firstBackoff = std::chrono::minutes(1);
  std::chrono::milliseconds maxBackoff = std::chrono::minutes(10);
  // An address heard announced is asked for its /info at most once in this time.
  std::chrono::milliseconds recheckAfter = std::chrono::minutes(1);
  // One device id confirmed at two addresses within this time is worth a warning.
  std::chrono::milliseconds twoAddressWindow = std::chrono::minutes(10);
};

class Finder final : public speaker::Locator {
 public:
  using Clock = std::chrono::steady_clock;
  // Calls `found` for each instance a browse of at most `time` finds, until `found` returns
  // false or `stop` is requested. Blocks until the browse is over.
  using Browse = std::function<void(std::chrono::milliseconds time, std::stop_token stop,
                                    const std::function<bool(const mdns::ServiceEntry&)>& found)>;
  // GET /info at `ip`, port 8090 (where the adapter will talk to the speaker), ended early by
  // `stop`: the speaker's description, or an error.
  using ReadInfo =
      std::function<quonkit::Result<api::Player>(const std::string& ip, std::stop_token stop)>;

  struct Deps {
    // All waits and times: tests run the back-off without waiting minutes.
    quonkit::Sleeper& sleeper;
    // The speaker list: where each known speaker was last seen. A move updates its entry and
    // saves the state file.
    utils::Guarded<model::States>& states;
    Browse browse;
    ReadInfo readInfo;
    // Told on the finder's thread; none may block.
    // The listed speaker answered GET /info at `ip`: told when it was looked for (it leaves the
    // search) or its address changed (its list entry is rewritten first).
    std::function<void(const std::string& deviceId, const std::string& ip)> found;
    // A browse that looked for the speaker is over without finding it.
    std::function<void(const std::string& deviceId)> searchEnded;
    // The list places the speaker at `ip`, where listed speaker `by` has just answered GET /info.
    std::function<void(const std::string& deviceId, const std::string& ip, const std::string& by)>
        displaced;
  };

  // Starts the finder's thread.
  explicit Finder(Deps deps, FinderOptions options = {});
  // Ends a browse or /info check in progress at once and joins.
  ~Finder() override;
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  bool Lost(const std::string& deviceId, const std::string& lastIp,
            const std::string& answeredBy) override;
  void Answering(const std::string& deviceId) override;

  // An instance announced unasked (see mdns::Listener), checked on the finder's thread like any
  // other address: by its /info, at most once a minute per address and ten a minute in all. One
  // that only repeats what the list says (the speaker its MAC names at the address the list
  // gives it, and no other there) is not checked. Never blocks; while 64 wait, further ones are
  // dropped.
  void Heard(mdns::ServiceEntry entry);

  // A scan browses for itself: while one runs (nested calls count) the finder starts no browse
  // and ends the one in progress; its speakers are looked for again once browsing resumes.
  void PauseBrowsing();
  void ResumeBrowsing();
  // Holds browsing off for its life; a null finder does nothing.
  class Pause {
   public:
    explicit Pause(Finder* finder) : finder_(finder) {
      if (finder_ != nullptr) {
        finder_->PauseBrowsing();
      }
    }
    ~Pause() {
      if (finder_ != nullptr) {
        finder_->ResumeBrowsing();
      }
    }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    Finder* finder_;
  };

  // The real network: a browse for "_soundtouch._tcp" with a resolver of its own, and the
  // speaker client's /info read.
  static Browse MdnsBrowse(mdns::ResolverOptions options = {});
  static ReadInfo HttpReadInfo(api::HttpOptions http = InfoCheckHttp());
  // Time-outs of the /info checks: 3 s to connect, 5 s in all.
  static api::HttpOptions InfoCheckHttp();

 private:
  // A speaker looked for.
  struct Search {
    Clock::time_point nextBrowse{};
    Clock::duration backoff{};
    bool inBrowse = false;
  };
  // An address where a worker met another speaker than its own.
  struct Hint {
    std::string ip;
    std::string answeredBy;
  };
  struct Confirmation {
    std::string ip;
    Clock::time_point at{};
  };

  void Run(std::stop_token stop);
  void RunBrowse();
  void CheckHeard(const mdns::ServiceEntry& entry, std::stop_token stop);
  void CheckHint(const Hint& hint, std::stop_token stop);
  // Asks `ip` for its /info; the device id of the known speaker it confirmed there.
  std::optional<std::string> Check(const std::string& ip, std::stop_token stop);
  std::optional<std::string> Confirmed(const api::Player& player, const std::string& ip);
  // Rewrites the speaker's list entry and saves the list; false when it is no longer listed.
  bool Move(const std::string& deviceId, const std::string& from, const std::string& to,
            const api::Player& player);
  // The announcement only repeats what the list says of `ip`: the speaker its MAC names is
  // listed there, alone, and is not looked for.
  bool NothingNew(const mdns::ServiceEntry& entry, const std::string& ip);
  bool PassiveCheckAllowed(const std::string& ip, Clock::time_point now);
  // Asked for its /info within the last `recheckAfter` (with mu_ held).
  bool CheckedLately(const std::string& ip, Clock::time_point now) const;
  void NoteChecked(const std::string& ip, Clock::time_point now);

  Deps deps_;
  const FinderOptions options_;

  std::mutex mu_;
  std::map<std::string, Search> searches_;
  std::deque<mdns::ServiceEntry> heard_;
  std::deque<Hint> hints_;
  int paused_ = 0;
  bool stopping_ = false;
  // Ends the finder's wait (something to do) and the browse in progress (a pause, the end).
  std::stop_source wake_;
  std::stop_source browseStop_;
  // When each address was last asked for its /info; announcements of it meanwhile need no
  // second check, and do not even wake the finder.
  std::map<std::string, Clock::time_point> checkedAt_;
  std::deque<Clock::time_point> passiveChecks_;

  // The finder's thread only.
  std::map<std::string, Confirmation> confirmed_;
  std::set<std::string> warned_;

  std::jthread thread_;
};

}  // namespace vexo::discovery
