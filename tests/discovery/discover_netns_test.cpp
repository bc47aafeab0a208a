// Discovery on a host without a multicast interface (a hub whose network is not up yet), in a
// network namespace of its own that holds only its loopback: nothing can be browsed, and the
// speakers already known are kept.
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "discovery/collector.h"
#include "tests/support/log_capture.h"
#include "tests/support/speakers.h"

extern char** environ;

namespace vexo::discovery {
namespace {

using namespace std::chrono_literals;

int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NoMulticastLab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "builds a network namespace: run as root";
    ns_ = "vx-disc-" + std::to_string(getpid());
    ASSERT_EQ(RunProgram({"ip", "netns", "add", ns_}), 0);
    // The loopback, up: an interface, but none that supports multicast.
    ASSERT_EQ(RunProgram({"ip", "-n", ns_, "link", "set", "lo", "up"}), 0);
  }
  void TearDown() override {
    if (!ns_.empty()) {
      RunProgram({"ip", "netns", "del", ns_});
    }
  }

  // Runs `fn` on a thread inside the namespace.
  void InLab(const std::function<void()>& fn) {
    std::thread([&] {
      const int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      fn();
    }).join();
  }

  std::string ns_;
};

TEST_F(NoMulticastLab, DiscoveryKeepsTheKnownSpeakersAndReturnsAtOnce) {
  testsupport::LogCapture log;
  utils::Guarded<model::States> states;
  states.With([](model::States& s) {
    s.Player.push_back(testsupport::PlayerRecord("KEPT1", "Kitchen", "10.0.0.7"));
  });
  api::Client client;
  int found = 0;
  Discovery end = Discovery::kBrowsed;
  const auto start = std::chrono::steady_clock::now();
  InLab([&] { end = Discover(states, client, 10s, {}, [&] { ++found; }); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(end, Discovery::kNotBrowsed);
  EXPECT_TRUE(log.Has(spdlog::level::err,
                      "Failed to initialize resolver: no interface is up and supports multicast"));
  auto players = states.Snapshot().Player;
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].DeviceID, "KEPT1");
  EXPECT_EQ(found, 0);
}

}  // namespace
}  // namespace vexo::discovery
