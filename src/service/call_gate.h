// A way into an object for threads that may outlive it: the finder's callbacks and the bus
// transport's connection listener reach the speakers through one. Once closed, a call does
// nothing, and Close returns only when the calls in progress have returned, so the object can
// be destroyed right after it, on the closing thread, whoever called last.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace vexo::service {

template <typename T>
class CallGate {
 public:
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // Lets calls through to `target` from now on; until then they do nothing. Call once.
  void Open(T* target) {
    std::lock_guard lock(mu_);
    target_ = target;
  }

  // Runs fn(T&) on the calling thread unless the gate is not open yet or closed; true when it
  // ran. The gate's lock is not held during fn, so calls from several threads run side by side.
  // fn must not Close this gate.
  template <typename Fn>
  bool Call(Fn&& fn) {
    T* target = nullptr;
    {
      std::lock_guard lock(mu_);
      if (target_ == nullptr) {
        return false;
      }
      target = target_;
      ++inFlight_;
    }
    // Counted out however fn ends, or Close would wait for good.
    Leave leave{*this};
    std::forward<Fn>(fn)(*target);
    return true;
  }

  // Turns later calls into nothing and waits for the calls in progress.
  void Close() {
    std::unique_lock lock(mu_);
    target_ = nullptr;
    drained_.wait(lock, [this] { return inFlight_ == 0; });
  }

 private:
  struct Leave {
    CallGate& gate;
    ~Leave() {
      {
        std::lock_guard lock(gate.mu_);
        --gate.inFlight_;
      }
      gate.drained_.notify_all();
    }
  };

  std::mutex mu_;
  std::condition_variable drained_;
  T* target_ = nullptr;
  std::size_t inFlight_ = 0;
};

}  // namespace vexo::service
