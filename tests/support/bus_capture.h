// What the adapter published, as the hub sees it: each message with its topic and its payload
// parsed as JSON, collected from any thread, with waits for the one a test expects. Also writes
// the envelopes the hub sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct Received {
  std::string topic;
  nlohmann::json payload;

  std::string Str(const char* key) const {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  std::string Type() const { return Str("type"); }
  std::string Corid() const { return Str("corid"); }
  const nlohmann::json& Val() const { return payload.at("val"); }
};

class BusCapture {
 public:
  void Add(std::string topic, const std::string& payload) {
    Received r{std::move(topic), nlohmann::json::parse(payload, nullptr, false)};
    std::lock_guard lock(mu_);
    received_.push_back(std::move(r));
    arrived_.notify_all();
  }

  // Waits for the first message (from the start) for which `match` holds.
  std::optional<Received> WaitFor(const std::function<bool(const Received&)>& match,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<Received> found;
    arrived_.wait_for(lock, timeout, [&] {
      for (const Received& r : received_) {
        if (match(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until at least `n` messages match; false after `timeout`.
  bool WaitForCount(const std::function<bool(const Received&)>& match, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const Received& r : received_) {
        seen += match(r) ? 1 : 0;
      }
      return seen >= n;
    });
  }

  // The reply (or report) correlated with `uid`, of type `type`.
  std::optional<Received> WaitForReply(
      const std::string& uid, const std::string& type,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&](const Received& r) { return r.Corid() == uid && r.Type() == type; },
                   timeout);
  }

  std::vector<Received> All() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<Received> Matching(const std::function<bool(const Received&)>& match) const {
    std::vector<Received> out;
    for (const Received& r : All()) {
      if (match(r)) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<Received> WithCorid(const std::string& uid) const {
    return Matching([&](const Received& r) { return r.Corid() == uid; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
};

// An envelope as the hub writes it. `val` is the JSON text of "val" (left out when empty).
inline std::string Envelope(const std::string& type, const std::string& serv,
                            const std::string& valT, const std::string& val, const std::string& uid,
                            const std::string& respTo = "") {
  using json = nlohmann::json;
  std::string payload = "{\"type\":" + json(type).dump() + ",\"serv\":" + json(serv).dump() +
                        ",\"val_t\":" + json(valT).dump();
  if (!val.empty()) {
    payload += ",\"val\":" + val;
  }
  if (!respTo.empty()) {
    payload += ",\"resp_to\":" + json(respTo).dump();
  }
  payload += ",\"props\":{},\"tags\":null,\"ver\":\"1\",\"uid\":" + json(uid).dump() + "}";
  return payload;
}

}  // namespace testsupport
