// A record shared between threads, reachable only through its lock: the router, the polling
// loop and the discovery collectors all use the one configuration and state record this way.
// Keep the callbacks short: no I/O, logging or publishing while the lock is held.
#pragma once

#include <mutex>
#include <utility>

namespace vexo::utils {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `fn(T&)` under the lock and returns what it returns.
  template <typename Fn>
  decltype(auto) With(Fn&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(value_);
  }

  template <typename Fn>
  decltype(auto) With(Fn&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(value_);
  }

  // A copy taken under the lock, for work that must happen outside it (a save, a report).
  T Snapshot() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Runs `fn(T& copy)` on a copy taken under the lock, with the lock released, and one call at
  // a time: the next call takes its copy only once this `fn` has returned. Work that must land
  // in the order of its copies (a save to the record's file) goes here; the record itself stays
  // free for others meanwhile. `fn` may use With and Snapshot, but not this again.
  template <typename Fn>
  decltype(auto) WithCopyInTurn(Fn&& fn) {
    std::lock_guard turn(turnMu_);
    T copy = Snapshot();
    return std::forward<Fn>(fn)(copy);
  }

 private:
  mutable std::mutex mu_;
  // Taken before mu_, never while holding it.
  std::mutex turnMu_;
  T value_;
};

}  // namespace vexo::utils
