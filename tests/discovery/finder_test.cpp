// The finder's rules, on a made-up network and a clock the test moves: a lost speaker is looked
// for at once, then after 1, 2, 4, 8 and 10 minutes, never more often however often it is
// reported; one browse serves every speaker waiting; an address is believed only when its /info
// gives the speaker's device id; a move rewrites that speaker's entry alone and saves it; a
// device id at two addresses keeps the latest and warns once.
#include "discovery/finder.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/states.h"
#include "tests/model/work_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/speakers.h"
#include "utils/guarded.h"

namespace vexo::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kA[] = "AAAAAAAAAAAA";
constexpr char kB[] = "BBBBBBBBBBBB";
constexpr char kC[] = "CCCCCCCCCCCC";

mdns::ServiceEntry Entry(const std::string& name, const std::string& ip) {
  mdns::ServiceEntry e;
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
            .moved = [this](const std::string& id,
                            const std::string& ip) { Event("moved " + id + " " + ip); },
            .searchEnded = [this](const std::string& id) { Event("ended " + id); },
        },
        options);
    ASSERT_TRUE(clock_.WaitForBlockedAfter(0)) << "the finder never went idle";
  }

  // Runs `action` while the finder is idle and waits until it is idle again, having done
  // everything the action gave it to do.
  void Step(const std::function<void()>& action) {
    const long mark = clock_.Blocked();
    action();
    ASSERT_TRUE(clock_.WaitForBlockedAfter(mark)) << "the finder did not settle";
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
  Step([&] { searching = finder_->Lost(kA, "10.0.0.1"); });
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
      EXPECT_FALSE(finder_->Lost(kA, "10.0.0.1"));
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
    EXPECT_FALSE(finder_->Lost(kA, "10.0.0.1"));
    EXPECT_FALSE(finder_->Lost(kB, "10.0.0.2"));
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
  EXPECT_TRUE(finder_->Lost(kA, "10.0.0.1"));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [this] { return browsing_; }));
    holdBrowses_ = false;
  }
  // Lost again while its browse runs: it is being looked for.
  EXPECT_TRUE(finder_->Lost(kA, "10.0.0.1"));
  std::optional<Finder::Pause> scan;
  Step([&] { scan.emplace(finder_.get()); });
  EXPECT_THAT(Events(), ElementsAre(std::string("ended ") + kA));
  EXPECT_FALSE(finder_->Lost(kA, "10.0.0.1"));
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
      {__LINE__, true, kA, {std::string("moved ") + kA + " 10.0.0.9", endedA}},
      {__LINE__, true, "SOMEONEELSE", {endedA}},
      {__LINE__, true, "", {endedA}},
      {__LINE__, false, "", {endedA}},
      // Another known speaker answers there: it is the one that moved.
      {__LINE__, true, kB, {std::string("moved ") + kB + " 10.0.0.9", endedA}},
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
    Step([&] { (void)finder_->Lost(kA, "10.0.0.1"); });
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
  Step([&] { (void)finder_->Lost(kA, "10.0.0.1"); });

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
  EXPECT_THAT(Events(),
              ElementsAre(std::string("moved ") + kA + " 10.0.0.7", std::string("ended ") + kA));
}

TEST_F(FinderTest, FoundWhereItWasEndsTheSearchWithoutAMoveAndRestartsTheBackoff) {
  Announce(Entry("Kitchen", "10.0.0.1"));
  Start();
  Step([&] { (void)finder_->Lost(kA, "10.0.0.1"); });
  Step([&] { clock_.Advance(1min); });
  Step([&] { clock_.Advance(2min); });
  ASSERT_EQ(Browses().size(), 3u);
  // Back on the network where it was (a reboot, not a move).
  Answers("10.0.0.1", Info(kA, "10.0.0.1"));
  Step([&] { clock_.Advance(4min); });
  EXPECT_EQ(Browses().size(), 4u);
  EXPECT_EQ(Events().back(), std::string("ended ") + kA);
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::info, "speaker "), 0);
  // Until its worker says it answers, it is checked again after the first step, not the fifth.
  Step([&] { clock_.Advance(1min); });
  EXPECT_EQ(Browses().size(), 5u);
  // Answering ends the search for good.
  finder_->Answering(kA);
  Step([&] { clock_.Advance(1h); });
  EXPECT_EQ(Browses().size(), 5u);
  // Lost again later: looked for at once.
  Step([&] { EXPECT_TRUE(finder_->Lost(kA, "10.0.0.1")); });
  EXPECT_EQ(Browses().size(), 6u);
}

TEST_F(FinderTest, AnnouncementsMoveAKnownSpeakerAtOnceAndEachAddressIsAskedOncePerMinute) {
  Answers("10.0.0.8", Info(kA, "10.0.0.8"));
  Answers("10.0.0.66", Info("SPOOFER", "10.0.0.66"));
  Start();
  // The speaker comes up at a new address and says so: followed without a browse.
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.8")); });
  EXPECT_THAT(Events(), ElementsAre(std::string("moved ") + kA + " 10.0.0.8"));
  EXPECT_THAT(StoredAddresses(),
              ElementsAre(std::string(kB) + "@10.0.0.2", std::string(kA) + "@10.0.0.8",
                          std::string(kC) + "@10.0.0.3"));
  // Where the list already places a speaker, nothing is asked (the finder is not even woken).
  finder_->Heard(Entry("Kitchen", "10.0.0.8"));
  finder_->Heard(Entry("Office", "10.0.0.2"));
  // Someone else claims the name: asked once, believed never, asked again only a minute later.
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.66")); });
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.66")); });
  clock_.Advance(59s);
  Step([&] { finder_->Heard(Entry("Kitchen", "10.0.0.66")); });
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
  (void)finder_->Lost(kC, "10.0.0.3");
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
  EXPECT_THAT(Events(), ElementsAre(std::string("moved ") + kA + " 10.0.0.8",
                                    std::string("moved ") + kA + " 10.0.0.9",
                                    std::string("moved ") + kA + " 10.0.0.8"));
  EXPECT_EQ(StoredAddresses()[1], std::string(kA) + "@10.0.0.8");
  EXPECT_THAT(log_.Texts(spdlog::level::warn),
              ElementsAre(std::string("speaker ") + kA +
                          " answers at two addresses, 10.0.0.8 and 10.0.0.9: keeping 10.0.0.9, "
                          "the latest to answer"));
}

TEST_F(FinderTest, ASpeakerFoundAtAnotherSpeakersAddressSendsTheFinderAfterThatOne) {
  // Addresses swapped after a power cut: Kitchen now has Office's, Office a new one.
  Announce(Entry("Kitchen", "10.0.0.2"));
  Announce(Entry("Office", "10.0.0.12"));
  Answers("10.0.0.2", Info(kA, "10.0.0.2"));
  Answers("10.0.0.12", Info(kB, "10.0.0.12"));
  Start();
  Step([&] { (void)finder_->Lost(kA, "10.0.0.1"); });
  EXPECT_THAT(StoredAddresses(),
              ElementsAre(std::string(kB) + "@10.0.0.12", std::string(kA) + "@10.0.0.2",
                          std::string(kC) + "@10.0.0.3"));
  EXPECT_TRUE(log_.Has(spdlog::level::info,
                       std::string("Speaker ") + kB + " is no longer at 10.0.0.2: looking for it"));
}

}  // namespace
}  // namespace vexo::discovery
