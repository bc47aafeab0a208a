#include "service/signal_watch.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace vexo::service {
namespace {

// SIGUSR1 only wakes the watching thread when the service ends without a signal.
constexpr int kWake = SIGUSR1;

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, kWake);
  return set;
}

}  // namespace

SignalWatch::SignalWatch(std::chrono::milliseconds grace) : grace_(grace) {
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::jthread([this] { Watch(); });
}

SignalWatch::~SignalWatch() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  pthread_kill(thread_.native_handle(), kWake);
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
  spdlog::info("Stopping on signal {}", sig);
  stop_.request_stop();
  std::unique_lock lock(mu_);
  if (done_cv_.wait_for(lock, grace_, [this] { return done_; })) {
    return;
  }
  spdlog::warn("Shutdown did not finish within {} ms, exiting now", grace_.count());
  spdlog::default_logger()->flush();
  _exit(0);
}

}  // namespace vexo::service
