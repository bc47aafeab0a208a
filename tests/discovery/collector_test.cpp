// The discovery collector against simulated speakers: what it keeps and saves of each entry, and
// that a read ended by the service's stop is neither kept nor saved, nor logged as an error.
#include "discovery/collector.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "model/states.h"
#include "tests/support/log_capture.h"
#include "tests/support/speakers.h"
#include "tests/utils/temp_dir.h"

namespace vexo::discovery {
namespace {

using namespace std::chrono_literals;

// Written before each test, so that finding the same text afterwards shows that no save changed
// the file.
constexpr char kUntouched[] = "<States></States>";

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to come first, because an ofstream does not create missing parents. The
    // stream on the next line is a temporary, closed at the end of its statement, so the text is
    // in the file before NewStates runs.
    std::filesystem::create_directory(dir_ / "data");
    std::ofstream(dir_ / "data/state.xml") << kUntouched;
    auto [s, err] = model::NewStates(dir_.Path());
    ASSERT_FALSE(err) << err.Text();
    states_.With([&s](model::States& live) { live = s; });
  }

  std::string StateFile() const {
    std::ifstream in(dir_ / "data/state.xml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Carries the simulator's own port and address, so that a read of this entry reaches that
  // simulator.
  static mdns::ServiceEntry EntryFor(const tools::SpeakerSim& sim) {
    mdns::ServiceEntry e;
    e.instance = "Kitchen";
    e.service = "_soundtouch._tcp";
    e.domain = "local";
    e.port = sim.Port();
    e.addrIPv4 = {sim.Address()};
    return e;
  }

  testsupport::LogCapture log_;
  vexo::testing::TempDir dir_;
  utils::Guarded<model::States> states_;
};

TEST_F(CollectorTest, KeepsAndSavesEachSpeakerThatAnswers) {
  auto sim = testsupport::StartSpeaker("ANSWER1", "Kitchen");
  ASSERT_NE(sim, nullptr);
  api::Client client;
  auto entries = std::make_shared<Collector::EntryChannel>(0);
  int found = 0;
  Collector collector(states_, client, entries, {}, [&] { ++found; });
  ASSERT_TRUE(entries->Send(EntryFor(*sim)));
  entries->Close();
  // The callback writes found, a plain int, so the test reads it and the states only after Wait
  // returns.
  collector.Wait();
  EXPECT_EQ(found, 1);
  ASSERT_EQ(states_.Snapshot().Player.size(), 1u);
  EXPECT_NE(StateFile().find("deviceID=\"ANSWER1\""), std::string::npos) << StateFile();
}

TEST_F(CollectorTest, AReadEndedByTheStopIsNeitherKeptNorSavedNorAnError) {
  auto sim = testsupport::StartSpeaker("HUNG1", "Garage");
  ASSERT_NE(sim, nullptr);
  // Set before the entry is sent, so that the read cannot be answered before the stop.
  sim->SetHang(true);
  std::stop_source stop;
  // The client and the collector share one stop source, so the single request_stop below reaches
  // both the pending request and the collector.
  api::Client client(api::Client::Records::kKeep, api::HttpOptions{.stop = stop.get_token()});
  auto entries = std::make_shared<Collector::EntryChannel>(0);
  int found = 0;
  Collector collector(states_, client, entries, stop.get_token(), [&] { ++found; });
  ASSERT_TRUE(entries->Send(EntryFor(*sim)));
  // The read has reached the speaker, which never answers it: only the stop ends it.
  ASSERT_TRUE(sim->WaitForRequests(1, 5s));
  // Taken after the request has arrived, so the limit of 5 s below covers only the time from the
  // stop to the end of Wait.
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  entries->Close();
  collector.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(states_.Snapshot().Player.empty());
  EXPECT_EQ(StateFile(), kUntouched);
  // The ended read still leaves one trace, at debug level; the check after it requires that
  // nothing was logged as an error.
  EXPECT_EQ(log_.CountStartingWith(spdlog::level::debug, "Error when sending request in GetInfo: "),
            1)
      << log_.Dump();
  EXPECT_TRUE(log_.Texts(spdlog::level::err).empty()) << log_.Dump();
  EXPECT_TRUE(log_.Has(spdlog::level::info, "No more entries."));
}

}  // namespace
}  // namespace vexo::discovery
