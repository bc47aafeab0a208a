// What a push connection's sink received, with arrival times, for the service tests to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "push/push_service.h"

namespace vexo::push::testkit {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = PushEvent::Kind;

inline constexpr std::chrono::seconds kWait{10};

struct Seen {
  Clock::time_point at;
  PushEvent event;
};

using Match = std::function<bool(const PushEvent&)>;

inline Match Connected() {
  return [](const PushEvent& e) { return e.kind == Kind::kConnected; };
}
inline Match Text(std::string part) {
  return [part](const PushEvent& e) {
    return e.kind == Kind::kText && e.text.find(part) != std::string::npos;
  };
}
inline Match Down(DisconnectReason reason) {
  return
      [reason](const PushEvent& e) { return e.kind == Kind::kDisconnected && e.reason == reason; };
}

// Collects what a sink receives, with arrival times.
class EventLog {
 public:
  PushSink Sink() {
    return [this](PushEvent e) {
      std::lock_guard lock(mu_);
      seen_.push_back({Clock::now(), std::move(e)});
      added_.notify_all();
    };
  }

  // Index of the first event at or after `from` that `match` accepts, waiting up to `timeout`.
  std::optional<std::size_t> WaitFor(const Match& match, std::size_t from = 0,
                                     milliseconds timeout = kWait) const {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> found;
    added_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < seen_.size(); ++i) {
        if (match(seen_[i].event)) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Seen At(std::size_t i) const {
    std::lock_guard lock(mu_);
    return seen_.at(i);
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::string Dump() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Seen& s : seen_) {
      out += std::to_string(static_cast<int>(s.event.kind)) + " " + s.event.text.substr(0, 80) +
             " " + std::string(DisconnectReasonText(s.event.reason)) + " " + s.event.detail + "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<Seen> seen_;
};

}  // namespace vexo::push::testkit
