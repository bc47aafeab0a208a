// Clean stopping on SIGTERM and SIGINT: the signals are taken by a thread of their own, which
// asks the service to stop through a stop token. A service manager expects a prompt exit, so
// when the orderly shutdown has not finished within a grace period the process exits anyway,
// with a failure status (files are always replaced atomically, so nothing is left half-written).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vexo::service {

class SignalWatch {
 public:
  // The exit status of a shutdown that did not finish within the grace period.
  static constexpr int kForcedExitStatus = 1;

  // Blocks SIGTERM, SIGINT and SIGUSR1 (its own wake-up) in the calling thread and every
  // thread it starts afterwards: construct it before any other thread exists.
  explicit SignalWatch(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));
  // Marks the shutdown as finished (the forced exit can no longer fire) and joins the threads.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Requested when a signal arrives.
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  // Takes the signals: logs the first and requests the stop.
  void Watch();
  // Starts the grace period when the signal comes, and exits the process when it runs out.
  void Guard();

  const std::chrono::milliseconds grace_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool done_ = false;
  // Apart from the watch, so that the grace period runs even while the watch is stuck: in a
  // log line whose sink cannot write, or in a stop callback.
  std::jthread guard_;
  std::jthread watch_;
};

}  // namespace vexo::service
