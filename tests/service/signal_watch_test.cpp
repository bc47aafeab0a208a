// The stop signals and the forced exit, each in a child process of its own: the watch blocks
// signals for the whole process and the forced exit ends it.
#include "service/signal_watch.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/utils/temp_dir.h"

namespace vexo::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using vexo::testing::ReadText;
using vexo::testing::TempDir;

constexpr int kNotEnded = -1;
constexpr int kKilledBySignal = -2;

// Runs `child` in a forked process whose log goes to `logPath`; returns its exit status, or
// kNotEnded when it has not ended within `timeout` (it is killed then).
int RunChild(const std::string& logPath, const std::function<void()>& child,
             std::chrono::milliseconds timeout) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto logger = spdlog::basic_logger_mt("child", logPath);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    child();
    ::_exit(0);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return kNotEnded;
  }
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidFd, POLLIN, 0};
  const bool ended = pidFd >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  if (!ended) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pidFd >= 0) {
    ::close(pidFd);
  }
  if (!ended) {
    return kNotEnded;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kKilledBySignal;
}

// Waits for good, as a shutdown that hangs does.
[[noreturn]] void Hang() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock);
  }
}

// A sink that blocks for good in its first write, as one writing to a full pipe does; the
// logger's lock stays taken meanwhile.
class StuckSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg&) override { Hang(); }
  void flush_() override {}
};

TEST(SignalWatch, ForcedExitFailsWithItsStatusAndSaysSo) {
  TempDir dir;
  const std::string log = dir / "log";
  const auto start = Clock::now();
  const int status = RunChild(
      log,
      [] {
        SignalWatch watch(200ms);
        ::kill(::getpid(), SIGTERM);
        Hang();
      },
      10s);
  EXPECT_EQ(status, SignalWatch::kForcedExitStatus);
  EXPECT_NE(status, 0);
  EXPECT_LT(Clock::now() - start, 5s);
  const std::string text = ReadText(log);
  EXPECT_THAT(text, HasSubstr("Stopping on signal 15"));
  EXPECT_THAT(text, HasSubstr("Shutdown did not finish within 200 ms, exiting now with status 1"));
}

TEST(SignalWatch, ForcedExitIsNotHeldUpByALogSinkThatCannotWrite) {
  TempDir dir;
  const auto start = Clock::now();
  const int status = RunChild(
      dir / "log",
      [] {
        auto stuck = std::make_shared<spdlog::logger>("stuck", std::make_shared<StuckSink>());
        spdlog::set_default_logger(stuck);
        SignalWatch watch(200ms);
        // Another thread takes the sink's lock for good; the signal's own line then waits too.
        std::thread([] { spdlog::info("never written"); }).detach();
        ::kill(::getpid(), SIGTERM);
        Hang();
      },
      10s);
  EXPECT_EQ(status, SignalWatch::kForcedExitStatus);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(SignalWatch, ShutdownWithinTheGraceEndsAsTheServiceChooses) {
  TempDir dir;
  const std::string log = dir / "log";
  const int status = RunChild(
      log,
      [] {
        {
          SignalWatch watch(1s);
          std::stop_token token = watch.Token();
          std::mutex mu;
          std::condition_variable_any cv;
          ::kill(::getpid(), SIGTERM);
          std::unique_lock lock(mu);
          cv.wait(lock, token, [] { return false; });
        }
        // The watch's end joined its timer: no forced exit can follow.
        ::_exit(7);
      },
      10s);
  EXPECT_EQ(status, 7);
  EXPECT_THAT(ReadText(log), Not(HasSubstr("exiting now")));
}

TEST(SignalWatch, EndsQuietlyWithoutASignal) {
  TempDir dir;
  const std::string log = dir / "log";
  const int status = RunChild(
      log,
      [] {
        { SignalWatch watch(100ms); }
        ::_exit(3);
      },
      10s);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(ReadText(log), "");
}

}  // namespace
}  // namespace vexo::service
