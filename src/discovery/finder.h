// Follows speakers across address changes. A speaker is known by its device id; its address is
// only where it was last seen. When a worker says its speaker stopped answering, a short mDNS
// browse looks for it (one browse at a time for the whole adapter, shared by every speaker
// waiting, with a back-off per speaker), and announcements heard between browses are followed
// at once. An address is believed only when GET /info there gives the speaker's device id.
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
    // Told on the finder's thread; must not block. The speaker is now at `ip`.
    std::function<void(const std::string& deviceId, const std::string& ip)> moved;
    // A browse that looked for the speaker is over, found or not.
    std::function<void(const std::string& deviceId)> searchEnded;
  };

  // Starts the finder's thread.
  explicit Finder(Deps deps, FinderOptions options = {});
  // Ends a browse or /info check in progress at once and joins.
  ~Finder() override;
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  bool Lost(const std::string& deviceId, const std::string& lastIp) override;
  void Answering(const std::string& deviceId) override;

  // An instance announced unasked (see mdns::Listener), checked on the finder's thread. Never
  // blocks; while 64 wait, further ones are dropped.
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
  struct Missing {
    Clock::time_point nextBrowse{};
    Clock::duration backoff{};
    bool inBrowse = false;
  };
  struct Confirmation {
    std::string ip;
    Clock::time_point at{};
  };

  void Run(std::stop_token stop);
  void RunBrowse();
  void CheckHeard(const mdns::ServiceEntry& entry, std::stop_token stop);
  // Asks `ip` for its /info; the device id of the known speaker it confirmed there.
  std::optional<std::string> Check(const std::string& ip, std::stop_token stop);
  std::optional<std::string> Confirmed(const api::Player& player, const std::string& ip);
  void Move(const std::string& deviceId, const std::string& from, const std::string& to,
            const api::Player& player);
  // Starts looking for a speaker that is known not to be where the list says.
  void MarkMissing(const std::string& deviceId, const std::string& lastIp);
  bool IsStoredAddress(const std::string& ip) const;
  bool PassiveCheckAllowed(const std::string& ip, Clock::time_point now);

  Deps deps_;
  const FinderOptions options_;

  std::mutex mu_;
  std::map<std::string, Missing> missing_;
  std::deque<mdns::ServiceEntry> heard_;
  int paused_ = 0;
  bool stopping_ = false;
  // Ends the finder's wait (something to do) and the browse in progress (a pause, the end).
  std::stop_source wake_;
  std::stop_source browseStop_;

  // The finder's thread only.
  std::map<std::string, Clock::time_point> checkedAt_;
  std::deque<Clock::time_point> passiveChecks_;
  std::map<std::string, Confirmation> confirmed_;
  std::set<std::string> warned_;

  std::jthread thread_;
};

}  // namespace vexo::discovery
