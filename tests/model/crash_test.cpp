// Saves must be all-or-nothing: a process killed at any moment of a save leaves files that load.

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/configs.h"
#include "model/states.h"
#include "tests/utils/temp_dir.h"

namespace vexo::model {
namespace {

namespace fs = std::filesystem;
using vexo::testing::TempDir;
using vexo::testing::WriteText;

constexpr int kSpeakers = 40;
constexpr int kWanted = 200;

// Records large enough that a save takes a while, so kills land inside writes.
void Fill(Configs& c, States& s) {
  c.MqttServerURI = "tcp://127.0.0.1:1883";
  c.WantedPlayers.emplace();
  for (int i = 0; i < kWanted; ++i) {
    c.WantedPlayers->push_back("device-" + std::to_string(i));
  }
  for (int i = 0; i < kSpeakers; ++i) {
    api::Player& p = s.Player.emplace_back();
    p.DeviceID = "device-" + std::to_string(i);
    p.Name = std::string(200, 'n');
    p.NetworkInfo.resize(2);
  }
}

// Saves both files over and over; writes one byte to `ready` after the first round. Never
// returns.
[[noreturn]] void SaveForever(const std::string& workDir, int ready) {
  auto [c, cErr] = NewConfigs(workDir);
  auto [s, sErr] = NewStates(workDir);
  if (cErr || sErr) {
    ::_exit(3);
  }
  Fill(c, s);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool told = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.SaveToFile() || s.SaveToFile()) {
      ::_exit(4);
    }
    if (!told) {
      told = ::write(ready, "r", 1) == 1;
    }
  }
  ::_exit(0);
}

TEST(SaveToFile, AKillAtAnyMomentLeavesBothFilesLoadable) {
  TempDir dir;
  fs::create_directory(dir / "data");
  WriteText(dir / "data/config.json", "{}");
  WriteText(dir / "data/state.xml", "<States/>");
  std::mt19937 random(20240501);

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      SaveForever(dir.Path(), ready[1]);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    const int polled = ::poll(&p, 1, 10000);
    ::close(ready[0]);
    // The kill lands at a random moment within a few saves of the first.
    if (polled == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(polled, 1) << "the saver did not start";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself, status " << status;

    auto [c, cErr] = NewConfigs(dir.Path());
    auto [s, sErr] = NewStates(dir.Path());
    ASSERT_FALSE(cErr);
    ASSERT_FALSE(sErr);
    quonkit::Error loadC = c.LoadFromFile();
    ASSERT_FALSE(loadC) << loadC.Text();
    quonkit::Error loadS = s.LoadFromFile();
    ASSERT_FALSE(loadS) << loadS.Text();
    ASSERT_TRUE(c.WantedPlayers.has_value());
    EXPECT_EQ(c.WantedPlayers->size(), size_t{kWanted});
    EXPECT_EQ(s.Player.size(), size_t{kSpeakers});
  }
}

}  // namespace
}  // namespace vexo::model
