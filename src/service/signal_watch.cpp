#include "service/signal_watch.h"

#include <ctime>

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace vexo::service {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

SignalWatch::SignalWatch(std::chrono::milliseconds grace) : grace_(grace) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::jthread([this](std::stop_token self) { Watch(self); });
}

SignalWatch::~SignalWatch() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.request_stop();
}

void SignalWatch::Watch(std::stop_token self) {
  sigset_t set = StopSignals();
  const timespec poll{0, 200'000'000};
  int sig = -1;
  while (!self.stop_requested()) {
    sig = sigtimedwait(&set, nullptr, &poll);
    if (sig > 0) {
      break;
    }
  }
  if (sig <= 0) {
    return;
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
