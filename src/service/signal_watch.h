// Clean stopping on SIGTERM and SIGINT: the signals are taken by a thread of their own, which
// asks the service to stop through a stop token. A service manager expects a prompt exit, so
// when the orderly shutdown has not finished within a grace period the process exits anyway
// (files are always replaced atomically, so nothing is left half-written).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vexo::service {

class SignalWatch {
 public:
  // Blocks SIGTERM, SIGINT and SIGUSR1 (its own wake-up) in the calling thread and every
  // thread it starts afterwards: construct it before any other thread exists.
  explicit SignalWatch(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));
  // Marks the shutdown as finished and joins the thread.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Requested when a signal arrives.
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  void Watch();

  std::chrono::milliseconds grace_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::jthread thread_;
};

}  // namespace vexo::service
