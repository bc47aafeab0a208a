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

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace vexo::utils
