// The finder's rules, on a made-up network and a clock the test moves: a lost speaker is looked
// for at once, then after 1, 2, 4, 8 and 10 minutes, never more often however often it is
// reported, and not at all once found; one browse serves every speaker waiting; an address is
// believed only when its /info gives the speaker's device id, whatever the list or an
// announcement says of it; a move rewrites that speaker's entry alone and saves it; a device id
// at two addresses keeps the latest and warns once.
#include "discovery/finder.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/states.h"
#include "push/push_service.h"
#include "quonkit/message.h"
#include "quonkit/sleeper.h"
#include "speaker/speakers.h"
#include "tests/model/work_folder.h"
#include "tests/support/bus_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sleeper.h"
#include "tests/support/speakers.h"
#include "tools/speaker-sim/speaker_sim.h"
#include "utils/guarded.h"

namespace vexo::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kA[] = "AAAAAAAAAAAA";
constexpr char kB[] = "BBBBBBBBBBBB";
constexpr char kC[] = "CCCCCCCCCCCC";

// `mac`: the MAC address its TXT record gives (real speakers give their device id); none when
// empty.
mdns::ServiceEntry Entry(const std::string& name, const std::string& ip,
                         const std::string& mac = "") {
  mdns::ServiceEntry e;
  if (!mac.empty()) {
    e.text = {"DESCRIPTION=SoundTouch", "MAC=" + mac};
  }
  e.instance = name;
  e.service = "_soundtouch._tcp";
  e.domain = "local";
  e.hostName = name + ".local.";
  e.port = 8090;
  e.ttl = 4500;
  e.addrIPv4 = {ip};
  return e;
}

// What a speaker's /info says: its id, and the address it believes it has.
api::Player Info(const std::string& id, const std::string& ip) {
  api::Player p = testsupport::PlayerRecord(id, "Speaker " + id, ip);
  p.Type = "SoundTouch 10";
  return p;
}

class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(work_.dir / "data/state.xml") << "<States/>";
    auto [s, err] = model::NewStates(work_.dir.Path());
    ASSERT_FALSE(err);
    s.Player = {testsupport::PlayerRecord(kB, "Office", "10.0.0.2"),
                testsupport::PlayerRecord(kA, "Kitchen", "10.0.0.1"),
                testsupport::PlayerRecord(kC, "Bath", "10.0.0.3")};
    states_ = std::make_unique<utils::Guarded<model::States>>(std::move(s));
    start_ = clock_.Now();
  }

  void TearDown() override {
    finder_.reset();
    if (HasFailure()) {
      std::cerr << log_.Dump();
    }
  }

  void Start(FinderOptions options = {}) {
    finder_ = std::make_unique<Finder>(
        Finder::Deps{
            .sleeper = clock_,
            .states = *states_,
            .browse =
                [this](std::chrono::milliseconds time, std::stop_token stop,
                       const std::function<bool(const mdns::ServiceEntry&)>& found) {
                  FakeBrowse(time, stop, found);
                },
            .readInfo = [this](const std::string& ip,
                               std::stop_token) -> quonkit::Result<api::Player> {
              std::lock_guard lock(mu_);
              asked_.push_back(ip);
              auto it = info_.find(ip);
              if (it == info_.end()) {
                return {{}, quonkit::Error("GET \"http://" + ip + ":8090/info\": no answer")};
              }
              return {it->second, {}};
            },
            .found = [this](const std::string& id,
                            const std::string& ip) { Event("found " + id + " " + ip); },
            .searchEnded = [this](const std::string& id) { Event("ended " + id); },
            .displaced =
                [this](const std::string& id, const std::string& ip, const std::string& by) {
                  Event("displaced " + id + " " + ip + " " + by);
                },
        },
        options);
    ASSERT_TRUE(clock_.WaitForBlockedAfter(0)) << "the finder never went idle";
  }

  // Runs `action` while the finder is idle and waits until it is idle again, having done
  // everything the action gave it to do.
  void Step(const std::function<void()>& action, int line = __builtin_LINE()) {
    const long mark = clock_.Blocked();
    action();
    ASSERT_TRUE(clock_.WaitForBlockedAfter(mark))
        << "the finder did not settle (line " << line << ")";
  }

  // The network as a browse sees it: the instances it finds, the /info answers per address.
  void Announce(const mdns::ServiceEntry& e) {
    std::lock_guard lock(mu_);
    announced_.push_back(e);
  }
  void Answers(const std::string& ip, const api::Player& info) {
    std::lock_guard lock(mu_);
    info_[ip] = info;
  }

  void FakeBrowse(std::chrono::milliseconds time, std::stop_token stop,
                  const std::function<bool(const mdns::ServiceEntry&)>& found) {
    std::vector<mdns::ServiceEntry> announced;
    {
      std::unique_lock lock(mu_);
      EXPECT_EQ(time, 5s);
      browses_.push_back(clock_.Now() - start_);
      blockedAtBrowse_ = clock_.Blocked();
      changed_.notify_all();
      announced = announced_;
      if (holdBrowses_) {
        // A browse in progress, until the finder cuts it short or the test lets it end.
        browsing_ = true;
        changed_.notify_all();
        changed_.wait(lock, stop, [this] { return !holdBrowses_; });
        browsing_ = false;
      }
    }
    for (const auto& e : announced) {
      if (stop.stop_requested() || !found(e)) {
        return;
      }
    }
  }

  void Event(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::chrono::steady_clock::duration> Browses() {
    std::lock_guard lock(mu_);
    return browses_;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void ClearRecords() {
    std::lock_guard lock(mu_);
    events_.clear();
    asked_.clear();
  }

  std::vector<std::string> StoredAddresses() {
    std::vector<std::string> out;
    for (const auto& p : states_->Snapshot().Player) {
      out.push_back(p.DeviceID + "@" + p.NetworkInfo.front().IpAddress);
    }
    return out;
  }
  std::vector<std::string> SavedAddresses() {
    auto [saved, err] = model::NewStates(work_.dir.Path());
    EXPECT_FALSE(err);
    EXPECT_FALSE(saved.LoadFromFile());
    std::vector<std::string> out;
    for (const auto& p : saved.Player) {
      out.push_back(p.DeviceID + "@" + p.NetworkInfo.front().IpAddress);
    }
    return out;
  }

  testsupport::LogCapture log_;
  testsupport::ManualClock clock_;
  testing::WorkDir work_;
  std::unique_ptr<utils::Guarded<model::States>> states_;
  std::chrono::steady_clock::time_point start_;

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<mdns::ServiceEntry> announced_;
  std::map<std::string, api::Player> info_;
  std::vector<std::string> asked_;
  std::vector<std::string> events_;
  std::vector<std::chrono::steady_clock::duration> browses_;
  long blockedAtBrowse_ = 0;
  bool holdBrowses_ = false;
  bool browsing_ = false;

  std::unique_ptr<Finder> finder_;
};

TEST_F(FinderTest, ALostSpeakerIsLookedForAtOnceThenAfterOneTwoFourEightAndTenMinutes) {
  Start();
  bool searching = false;
  Step([&] { searching = finder_->Lost(kA, "10.0.0.1", ""); });
  EXPECT_TRUE(searching);
  EXPECT_THAT(Browses(), ElementsAre(0s));
  EXPECT_THAT(Events(), ElementsAre(std::string("ended ") + kA));
  EXPECT_TRUE(log_.Has(spdlog::level::info, std::string("Speaker ") + kA +
                                                " does not answer at 10.0.0.1: looking for it"));
  EXPECT_TRUE(log_.Has(spdlog::level::info,
                       std::string("Speaker ") + kA + " not found; looking again in 60 s"));

  std::chrono::steady_clock::duration at = 0s;
  for (auto gap : {1min, 2min, 4min, 8min, 10min, 10min}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(gap).count());
    // However often the worker reports it meanwhile: no further browse, no search now.
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(finder_->Lost(kA, "10.0.0.1", ""));
    }
    const auto before = Browses().size();
    clock_.Advance(gap - 1s);
    EXPECT_EQ(Browses().size(), before);
    Step([&] { clock_.Advance(1s); });
    at += gap;
    ASSERT_EQ(Browses().size(), before + 1);
    EXPECT_EQ(Browses().back(), at);
  }
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::info,
                                   std::string("Speaker ") + kA + " does not answer"),
            1);
}

TEST_F(FinderTest, OneBrowseServesEverySpeakerWaitingAndNoneRunsDuringAScan) {
  Start();
  std::optional<Finder::Pause> scan(finder_.get());
  // While a scan browses, lost speakers wait for it to end.
  Step([&] {
    EXPECT_FALSE(finder_->Lost(kA, "10.0.0.1", ""));
    EXPECT_FALSE(finder_->Lost(kB, "10.0.0.2", ""));
  });
  EXPECT_THAT(Browses(), IsEmpty());
  Step([&] { scan.reset(); });
  EXPECT_EQ(Browses().size(), 1u);
  EXPECT_THAT(Events(), ::testing::UnorderedElementsAre(std::string("ended ") + kA,
                                                        std::string("ended ") + kB));
  // Still missing: both again, together, a minute later.
  Step([&] { clock_.Advance(1min); });
  EXPECT_EQ(Browses().size(), 2u);
  EXPECT_EQ(Events().size(), 4u);
}

TEST_F(FinderTest, AScanCutsABrowseShortWithoutCountingItAsAStep) {
  holdBrowses_ = true;
  Start();
  EXPECT_TRUE(finder_->Lost(kA, "10.0.0.1", ""));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [this] { return browsing_; }));
    holdBrowses_ = false;
  }
  // Lost again while its browse runs: it is being looked for.
  EXPECT_TRUE(finder_->Lost(kA, "10.0.0.1", ""));
  std::optional<Finder::Pause> scan;
  Step([&] { scan.emplace(finder_.get()); });
  EXPECT_THAT(Events(), ElementsAre(std::string("ended ") + kA));
  EXPECT_FALSE(finder_->Lost(kA, "10.0.0.1", ""));
  // Once the scan is over it is looked for again at once, and its back-off has not grown.
  Step([&] { scan.reset(); });
  EXPECT_THAT(Browses(), ElementsAre(0s, 0s));
  Step([&] { clock_.Advance(1min); });
  EXPECT_THAT(Browses(), ElementsAre(0s, 0s, 1min));
}

TEST_F(FinderTest, AnAddressIsBelievedOnlyWhenItsInfoGivesTheSpeakersId) {
  struct Case {
    int line;
    bool answers;
    std::string id;  // the device id its /info gives
    std::vector<std::string> events;
  };
  const std::string endedA = std::string("ended ") + kA;
  const std::vector<Case> cases = {
      {__LINE__, true, kA, {std::string("found ") + kA + " 10.0.0.9"}},
      {__LINE__, true, "SOMEONEELSE", {endedA}},
      {__LINE__, true, "", {endedA}},
      {__LINE__, false, "", {endedA}},
      // Another known speaker answers there: it is the one that moved.
      {__LINE__, true, kB, {std::string("found ") + kB + " 10.0.0.9", endedA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    finder_.reset();
    SetUp();
    {
      std::lock_guard lock(mu_);
      announced_.clear();
      info_.clear();
      events_.clear();
      asked_.clear();
    }
    // The instance is announced under the speaker's own name, as a spoofer would.
    Announce(Entry("Kitchen", "10.0.0.9"));
    if (c.answers) {
      Answers("10.0.0.9", Info(c.id, "10.0.0.9"));
    }
    Start();
    Step([&] { (void)finder_->Lost(kA, "10.0.0.1", ""); });
    EXPECT_THAT(Asked(), ElementsAre("10.0.0.9"));
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(StoredAddresses()[1], std::string(kA) + (c.id == kA ? "@10.0.0.9" : "@10.0.0.1"));
  }
}

TEST_F(FinderTest, AMoveRewritesOnlyThatSpeakersEntryAndSavesTheList) {
  Announce(Entry("Office", "10.0.0.2"));
  Announce(Entry("Kitchen", "10.0.0.7"));
  Answers("10.0.0.2", Info(kB, "10.0.0.2"));
  api::Player fresh = Info(kA, "10.0.0.7");
  fresh.Name = "Kitchen";
  fresh.NetworkInfo.push_back(fresh.NetworkInfo.front());
  fresh.NetworkInfo.back().Type = "SMSC";
  Answers("10.0.0.7", fresh);
  const auto before = states_->Snapshot().Player;
  Start();
  Step([&] { (void)finder_->Lost(kA, "10.0.0.1", ""); });

  EXPECT_TRUE(log_.Has(spdlog::level::info,
                       std::string("speaker ") + kA + " moved from 10.0.0.1 to 10.0.0.7"));
  const auto after = states_->Snapshot().Player;
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], fresh);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_THAT(SavedAddresses(),
              ElementsAre(std::string(kB) + "@10.0.0.2", std::string(kA) + "@10.0.0.7",
                          std::string(kC) + "@10.0.0.3"));
  // The browse ended as soon as the speaker was found... after the one entry before it.
  EXPECT_THAT(Asked(), ElementsAre("10.0.0.2", "10.0.0.7"));
  // Found: it leaves the search, so no search end is told.
  EXPECT_THAT(Events(), ElementsAre(std::string("found ") + kA + " 10.0.0.7"));
}

TEST_F(FinderTest, FoundWhereItWasLeavesTheSearchWithoutAMove) {
  Announce(Entry("Kitchen", "10.0.0.1"));
  Start();
  Step([&] { (void)finder_->Lost(kA, "10.0.0.1", ""); });
  Step([&] { clock_.Advance(1min); });
  Step([&] { clock_.Advance(2min); });
  ASSERT_EQ(Browses().size(), 3u);
  // Back on the network where it was (a reboot, not a move).
  Answers("10.0.0.1", Info(kA, "10.0.0.1"));
  ClearRecords();
  Step([&] { clock_.Advance(4min); });
  EXPECT_EQ(Browses().size(), 4u);
  EXPECT_THAT(Events(), ElementsAre(std::string("found ") + kA + " 10.0.0.1"));
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::info, "speaker "), 0);
  EXPECT_TRUE(log_.Has(spdlog::level::info, std::string("Speaker ") + kA + " answers again"));
  EXPECT_EQ(StoredAddresses()[1], std::string(kA) + "@10.0.0.1");
  // Found: no more browses or checks for it, whatever its worker says.
  Step([&] { clock_.Advance(1h); });
  EXPECT_EQ(Browses().size(), 4u);
  EXPECT_THAT(Asked(), ElementsAre("10.0.0.1"));
  // Gone again later: looked for at once, and a minute later (not eight: its back-off was
  // forgotten).
  {
    std::lock_guard lock(mu_);
    info_.clear();
  }
  Step([&] { EXPECT_TRUE(finder_->Lost(kA, "10.0.0.1", "")); });
  EXPECT_EQ(Browses().size(), 5u);
  Step([&] { clock_.Advance(1min); });
  EXPECT_EQ(Browses().size(), 6u);
}

TEST_F(FinderTest, AnnouncementsMoveAKnownSpeakerAtOnceAndEachAddressIsAskedOncePerMinute) {
  Answers("10.0.0.8", Info(kA, "10.0.0.8"));
  Answers("10.0.0.66", Info("SPOOFER", "10.0.0.66"));
  Start();
  // The speaker comes up at a new address and says so: followed without a browse.
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.8")); });
  EXPECT_THAT(Events(), ElementsAre(std::string("found ") + kA + " 10.0.0.8"));
  EXPECT_THAT(StoredAddresses(),
              ElementsAre(std::string(kB) + "@10.0.0.2", std::string(kA) + "@10.0.0.8",
                          std::string(kC) + "@10.0.0.3"));
  // Saying what the list says already (the speaker its MAC names, where the list places it):
  // nothing is asked, the finder is not even woken.
  finder_->Heard(Entry("Kitchen", "10.0.0.8", kA));
  finder_->Heard(Entry("Office", "10.0.0.2", kB));
  // Someone else claims the name: asked once, believed never, asked again only a minute later
  // (meanwhile the finder is not even woken).
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.66")); });
  finder_->Heard(Entry("Kitchen", "10.0.0.66"));
  clock_.Advance(59s);
  finder_->Heard(Entry("Kitchen", "10.0.0.66"));
  clock_.Advance(1s);
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.66")); });
  EXPECT_THAT(Asked(), ElementsAre("10.0.0.8", "10.0.0.66", "10.0.0.66"));
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_THAT(Browses(), IsEmpty());

  // A flood of addresses is asked at a bounded rate.
  ClearRecords();
  clock_.Advance(1min);
  for (int i = 100; i < 140; ++i) {
    finder_->Heard(Entry("Kitchen", "10.0.1." + std::to_string(i)));
  }
  // A lost speaker's browse goes first; once the finder rests after it, it has handled all.
  (void)finder_->Lost(kC, "10.0.0.3", "");
  long blockedAtBrowse = 0;
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [this] { return !browses_.empty(); }));
    blockedAtBrowse = blockedAtBrowse_;
  }
  ASSERT_TRUE(clock_.WaitForBlockedAfter(blockedAtBrowse));
  EXPECT_EQ(Asked().size(), 10u);
}

TEST_F(FinderTest, ADeviceIdAtTwoAddressesKeepsTheLatestToAnswerAndWarnsOnce) {
  // Two devices claim to be the Kitchen speaker, at .8 and .9.
  Answers("10.0.0.8", Info(kA, "10.0.0.8"));
  Answers("10.0.0.9", Info(kA, "10.0.0.9"));
  Start();
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.8")); });
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.9")); });
  clock_.Advance(1min);
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.8")); });
  EXPECT_THAT(Events(), ElementsAre(std::string("found ") + kA + " 10.0.0.8",
                                    std::string("found ") + kA + " 10.0.0.9",
                                    std::string("found ") + kA + " 10.0.0.8"));
  EXPECT_EQ(StoredAddresses()[1], std::string(kA) + "@10.0.0.8");
  EXPECT_THAT(log_.Texts(spdlog::level::warn),
              ElementsAre(std::string("speaker ") + kA +
                          " answers at two addresses, 10.0.0.8 and 10.0.0.9: keeping 10.0.0.9, "
                          "the latest to answer"));
}

TEST_F(FinderTest, ASpeakerFoundAtAnotherSpeakersAddressDisplacesThatOne) {
  // Addresses swapped after a power cut: Kitchen now has Office's, Office a new one.
  Announce(Entry("Kitchen", "10.0.0.2"));
  Announce(Entry("Office", "10.0.0.12"));
  Answers("10.0.0.2", Info(kA, "10.0.0.2"));
  Answers("10.0.0.12", Info(kB, "10.0.0.12"));
  Start();
  Step([&] { (void)finder_->Lost(kA, "10.0.0.1", ""); });
  // Office's worker hears that it is not where the list places it, and decides.
  EXPECT_THAT(Events(), ElementsAre(std::string("found ") + kA + " 10.0.0.2",
                                    std::string("displaced ") + kB + " 10.0.0.2 " + kA));
  ClearRecords();
  // ... as a worker does: lost at once, saying who answered there.
  Step([&] { (void)finder_->Lost(kB, "10.0.0.2", kA); });
  EXPECT_TRUE(log_.Has(spdlog::level::info,
                       std::string("Speaker ") + kB + " is no longer at 10.0.0.2: looking for it"));
  EXPECT_THAT(StoredAddresses(),
              ElementsAre(std::string(kB) + "@10.0.0.12", std::string(kA) + "@10.0.0.2",
                          std::string(kC) + "@10.0.0.3"));
  // The browse meets Kitchen at .2 again (Office's worker ignores the repeat), then Office.
  EXPECT_THAT(Events(), ElementsAre(std::string("displaced ") + kB + " 10.0.0.2 " + kA,
                                    std::string("found ") + kB + " 10.0.0.12"));
  // Kitchen was confirmed at .2 a moment ago: the worker's word needs no check of its own there.
  EXPECT_THAT(Asked(), ElementsAre("10.0.0.2", "10.0.0.12"));
}

TEST_F(FinderTest, TheSpeakerThatAnsweredInAnothersPlaceIsCheckedAndMovedThere) {
  // Kitchen's worker read Office's answer at Kitchen's address; no announcement anywhere.
  Answers("10.0.0.1", Info(kB, "10.0.0.1"));
  Start();
  bool searching = false;
  Step([&] { searching = finder_->Lost(kA, "10.0.0.1", kB); });
  EXPECT_TRUE(searching);
  // The address is asked first, then the browse for Kitchen finds nothing.
  EXPECT_THAT(Asked(), ElementsAre("10.0.0.1"));
  EXPECT_THAT(Events(), ElementsAre(std::string("found ") + kB + " 10.0.0.1",
                                    std::string("displaced ") + kA + " 10.0.0.1 " + kB,
                                    std::string("ended ") + kA));
  EXPECT_TRUE(log_.Has(spdlog::level::info,
                       std::string("speaker ") + kB + " moved from 10.0.0.2 to 10.0.0.1"));
  EXPECT_EQ(StoredAddresses()[0], std::string(kB) + "@10.0.0.1");
  EXPECT_EQ(Browses().size(), 1u);
}

TEST_F(FinderTest, AnnouncedSwapIsFollowedAlthoughBothAddressesAreInTheList) {
  // Kitchen and Office trade addresses and say so; the list still has each at the other's.
  Answers("10.0.0.1", Info(kB, "10.0.0.1"));
  Answers("10.0.0.2", Info(kA, "10.0.0.2"));
  Start();
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.2", kA)); });
  Step([&] { finder_->Heard(Entry("Office", "10.0.0.1", kB)); });
  EXPECT_THAT(Asked(), ElementsAre("10.0.0.2", "10.0.0.1"));
  EXPECT_THAT(StoredAddresses(),
              ElementsAre(std::string(kB) + "@10.0.0.1", std::string(kA) + "@10.0.0.2",
                          std::string(kC) + "@10.0.0.3"));
  EXPECT_THAT(Events(), ElementsAre(std::string("found ") + kA + " 10.0.0.2",
                                    std::string("displaced ") + kB + " 10.0.0.2 " + kA,
                                    std::string("found ") + kB + " 10.0.0.1"));
  EXPECT_THAT(Browses(), IsEmpty());
}

TEST_F(FinderTest, ASpeakerFoundAgainLeavesTheSearch) {
  // Office was confirmed at Kitchen's address, so Kitchen's worker had it looked for...
  Answers("10.0.0.7", Info(kA, "10.0.0.7"));
  Start();
  Step([&] { (void)finder_->Lost(kA, "10.0.0.1", kB); });
  Step([&] { clock_.Advance(1min); });
  ASSERT_EQ(Browses().size(), 2u);
  // ... until it announced itself elsewhere.
  ClearRecords();
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.7", kA)); });
  EXPECT_THAT(Events(), ElementsAre(std::string("found ") + kA + " 10.0.0.7"));
  // No browse and no check for it ever again, until it is lost again.
  Step([&] { clock_.Advance(2h); });
  EXPECT_EQ(Browses().size(), 2u);
  EXPECT_THAT(Asked(), ElementsAre("10.0.0.7"));
  bool searching = false;
  Step([&] { searching = finder_->Lost(kA, "10.0.0.7", ""); });
  EXPECT_TRUE(searching);
  EXPECT_EQ(Browses().size(), 3u);
}

// The finder with the speakers' workers, wired as the service wires them, on two simulated
// speakers with push channels: what a DHCP reshuffle after a power cut does to them.
class SwapTest : public ::testing::Test {
 protected:
  static constexpr char kKitchen[] = "A81B6A536A98";
  static constexpr char kOffice[] = "B0B0B0B0B0B0";

  static std::unique_ptr<tools::SpeakerSim> StartAt(const std::string& ip, const std::string& id,
                                                    const std::string& name, int volume,
                                                    const std::string& playStatus) {
    tools::SpeakerSimOptions opts;
    opts.address = ip;
    opts.port = 8090;
    opts.deviceId = id;
    opts.name = name;
    opts.push = true;
    opts.pushPort = push::kPushPort;
    auto sim = std::make_unique<tools::SpeakerSim>(opts);
    sim->SetVolume(volume);
    sim->SetPlayStatus(playStatus);
    EXPECT_FALSE(sim->Start());
    return sim;
  }

  void SetUp() override {
    kitchen_ = testsupport::StartSpeaker(kKitchen, "Kitchen", /*push=*/true);
    office_ = testsupport::StartSpeaker(kOffice, "Office", /*push=*/true);
    ASSERT_TRUE(kitchen_ && office_);
    kitchenIp_ = kitchen_->Address();
    officeIp_ = office_->Address();
    kitchen_->SetVolume(11);
    office_->SetVolume(77);
    office_->SetPlayStatus("PAUSE_STATE");
    Network({{"Kitchen", kitchenIp_}, {"Office", officeIp_}});

    std::ofstream(work_.dir / "data/state.xml") << "<States/>";
    auto [s, err] = model::NewStates(work_.dir.Path());
    ASSERT_FALSE(err);
    s.Player = {testsupport::PlayerRecord(kKitchen, "Kitchen", kitchenIp_),
                testsupport::PlayerRecord(kOffice, "Office", officeIp_)};
    states_ = std::make_unique<utils::Guarded<model::States>>(std::move(s));

    finder_ = std::make_unique<Finder>(Finder::Deps{
        .sleeper = realTime_,
        .states = *states_,
        // mDNS as the speakers answer it: each live speaker at its address.
        .browse =
            [this](std::chrono::milliseconds, std::stop_token stop,
                   const std::function<bool(const mdns::ServiceEntry&)>& found) {
              for (const auto& [name, ip] : Network()) {
                if (stop.stop_requested() || !found(Entry(name, ip))) {
                  return;
                }
              }
            },
        .readInfo = Finder::HttpReadInfo(),
        .found =
            [this](const std::string& id, const std::string& ip) {
              WithSpeakers([&](auto& live) { live.Found(id, ip); });
            },
        .searchEnded =
            [this](const std::string& id) {
              WithSpeakers([&](auto& live) { live.SearchEnded(id); });
            },
        .displaced =
            [this](const std::string& id, const std::string& ip, const std::string& by) {
              WithSpeakers([&](auto& live) { live.Displaced(id, ip, by); });
            },
    });
    speakers_ = std::make_shared<speaker::Speakers>(speaker::SessionDeps{
        .sleeper = workerTime_,
        .publish =
            [this](quonkit::Address& to, const quonkit::QuonMessage& msg) {
              published_.Add(to.Serialize(), msg.SerializeToJson().value);
            },
        .keepNowPlaying = [](const api::NowPlaying&) {},
        .keepVolume = [](const api::Volume&) {},
        .http = {.connectTimeout = 1s, .totalTimeout = 2s},
        .push = &push_,
        .locator = finder_.get(),
    });
    live_ = speakers_;
    speakers_->Reconcile(states_->Snapshot().Player, false);
    // Each reads its speaker once its push channel is up: five reports each.
    ASSERT_TRUE(published_.WaitForCount([](const auto& r) { return r.Corid().empty(); }, 10, 10s));
  }

  void TearDown() override {
    speakers_.reset();
    finder_.reset();
    if (HasFailure()) {
      std::cerr << log_.Dump();
    }
  }

  void Network(std::vector<std::pair<std::string, std::string>> speakers) {
    std::lock_guard lock(mu_);
    network_ = std::move(speakers);
  }
  std::vector<std::pair<std::string, std::string>> Network() {
    std::lock_guard lock(mu_);
    return network_;
  }
  void WithSpeakers(const std::function<void(speaker::Speakers&)>& f) {
    if (auto live = live_.lock()) {
      f(*live);
    }
  }

  std::string Send(const std::string& id, const std::string& type, const std::string& valT,
                   const std::string& val) {
    std::string uid = "uid-" + std::to_string(++counter_);
    auto msg = std::make_shared<quonkit::QuonMessage>(
        quonkit::NewMessageFromBytes(testsupport::Envelope(type, "media_player", valT, val, uid))
            .value);
    EXPECT_EQ(speakers_->Dispatch(id, std::move(msg)), speaker::Speakers::Dispatched::kQueued);
    return uid;
  }

  // The values published unasked for one speaker, "type value".
  std::vector<std::string> Reports(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& r : published_.Matching([&](const auto& r) {
           return r.Corid().empty() &&
                  r.topic == "pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:" + id;
         })) {
      out.push_back(r.Type() + " " + r.Val().dump());
    }
    return out;
  }

  static std::vector<std::string> VolumePosts(const tools::SpeakerSim& sim) {
    std::vector<std::string> out;
    for (const auto& r : sim.Requests()) {
      if (r.method == "POST" && r.path == "/volume") {
        out.push_back(r.body);
      }
    }
    return out;
  }

  testsupport::LogCapture log_;
  testing::WorkDir work_;
  quonkit::RealSleeper realTime_;
  testsupport::RecordingSleeper workerTime_;
  testsupport::BusCapture published_;
  std::unique_ptr<utils::Guarded<model::States>> states_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> network_;
  std::unique_ptr<tools::SpeakerSim> kitchen_;
  std::unique_ptr<tools::SpeakerSim> office_;
  std::string kitchenIp_;
  std::string officeIp_;
  push::PushService push_{[] {
    push::PushOptions o;
    o.initialBackoff = 50ms;
    o.maxBackoffReachable = 200ms;
    o.maxBackoffUnreachable = 200ms;
    return o;
  }()};
  std::unique_ptr<Finder> finder_;
  std::shared_ptr<speaker::Speakers> speakers_;
  std::weak_ptr<speaker::Speakers> live_;
  int counter_ = 0;
};

TEST_F(SwapTest, SpeakersThatTradeAddressesGetTheirOwnCommandsAndReportOnlyTheirOwnValues) {
  // A power cut: both go, and each worker sees its push channel drop.
  Network({});
  kitchen_.reset();
  office_.reset();
  ASSERT_TRUE(log_.WaitForPrefix(spdlog::level::debug, std::string("Speaker ") + kKitchen + " at " +
                                                           kitchenIp_ + ": answering -> doubtful"));
  ASSERT_TRUE(log_.WaitForPrefix(spdlog::level::debug, std::string("Speaker ") + kOffice + " at " +
                                                           officeIp_ + ": answering -> doubtful"));
  // Back with each other's address, announcing nothing (only a browse finds them).
  kitchen_ = StartAt(officeIp_, kKitchen, "Kitchen", 11, "PLAY_STATE");
  office_ = StartAt(kitchenIp_, kOffice, "Office", 77, "PAUSE_STATE");
  Network({{"Kitchen", officeIp_}, {"Office", kitchenIp_}});

  const std::string toKitchen = Send(kKitchen, "cmd.volume.set", "int", "21");
  const std::string toOffice = Send(kOffice, "cmd.volume.set", "int", "82");
  auto kitchenReply = published_.WaitForReply(toKitchen, "evt.volume.report");
  auto officeReply = published_.WaitForReply(toOffice, "evt.volume.report");
  ASSERT_TRUE(kitchenReply && officeReply);
  EXPECT_EQ(kitchenReply->topic,
            std::string("pt:j1/mt:evt/rt:dev/rn:vexo/ad:1/sv:media_player/ad:") + kKitchen);
  EXPECT_EQ(kitchenReply->Val(), 21);
  EXPECT_EQ(officeReply->Val(), 82);
  // Each command reached its own speaker, and only it.
  EXPECT_THAT(VolumePosts(*kitchen_), ElementsAre("<volume>21</volume>"));
  EXPECT_THAT(VolumePosts(*office_), ElementsAre("<volume>82</volume>"));
  // No report carries the other speaker's values.
  for (const std::string& r : Reports(kKitchen)) {
    EXPECT_NE(r, "evt.volume.report 77");
    EXPECT_NE(r, "evt.playback.report \"pause\"");
  }
  for (const std::string& r : Reports(kOffice)) {
    EXPECT_NE(r, "evt.volume.report 11");
    EXPECT_NE(r, "evt.playback.report \"play\"");
  }
  // The list follows them.
  const auto players = states_->Snapshot().Player;
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[0].NetworkInfo.front().IpAddress, officeIp_);
  EXPECT_EQ(players[1].NetworkInfo.front().IpAddress, kitchenIp_);
  EXPECT_TRUE(log_.Has(spdlog::level::info, std::string("speaker ") + kKitchen + " moved from " +
                                                kitchenIp_ + " to " + officeIp_));
}

}  // namespace
}  // namespace vexo::discovery
