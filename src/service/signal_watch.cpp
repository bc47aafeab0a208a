#include "service/signal_watch.h"

#include <future>
#include <memory>
#include <system_error>

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace vexo::service {
namespace {

// SIGUSR1 only wakes the watching thread when the service ends without a signal.
constexpr int kWake = SIGUSR1;

// How long the forced exit waits for its own log line to be written.
constexpr auto kLastLineWait = std::chrono::milliseconds(250);

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, kWake);
  return set;
}

// Logs why and exits at once with kForcedExitStatus. The logger's sinks write under a lock that
// a thread stuck in a write (a full pipe, a disk that does not answer) may hold for good, so the
// line is written on a thread of its own and the exit waits for it at most kLastLineWait: the
// line may be lost, the exit never is. That thread is detached, as the process ends under it.
[[noreturn]] void ForceExit(std::chrono::milliseconds grace) {
  try {
    auto written = std::make_shared<std::promise<void>>();
    std::future<void> done = written->get_future();
    std::thread([written, grace] {
      spdlog::warn("Shutdown did not finish within {} ms, exiting now with status {}",
                   grace.count(), SignalWatch::kForcedExitStatus);
      spdlog::default_logger()->flush();
      written->set_value();
    }).detach();
    done.wait_for(kLastLineWait);
  } catch (const std::system_error&) {
    // No thread for the line: exit without it.
  }
  _exit(SignalWatch::kForcedExitStatus);
}

}  // namespace

SignalWatch::SignalWatch(std::chrono::milliseconds grace) : grace_(grace) {
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  guard_ = std::jthread([this] { Guard(); });
  watch_ = std::jthread([this] { Watch(); });
}

SignalWatch::~SignalWatch() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  pthread_kill(watch_.native_handle(), kWake);
}

void SignalWatch::Watch() {
  sigset_t set = WatchedSignals();
  int sig = 0;
  // Blocks without waking until a signal comes; the wake-up signal ends the watch.
  while (sigwait(&set, &sig) != 0 || sig == kWake) {
    std::lock_guard lock(mu_);
    if (done_) {
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    signalled_ = true;
  }
  cv_.notify_all();
  spdlog::info("Stopping on signal {}", sig);
  stop_.request_stop();
}

void SignalWatch::Guard() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return signalled_ || done_; });
  if (cv_.wait_for(lock, grace_, [this] { return done_; })) {
    return;
  }
  lock.unlock();
  ForceExit(grace_);
}

}  // namespace vexo::service
