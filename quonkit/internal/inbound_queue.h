// The inbound messages between the transport's network thread, which never waits on it, and
// its delivery thread, in arrival order and bounded by count and by bytes. When it is full the
// oldest waiting messages make room for the new one: after a flood the newest commands are the
// ones worth answering, and a command sent after the flood is never the one lost.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quonkit::internal {

// Envelopes on this bus are a few KiB (an inclusion report, among the largest, about 3 KiB); a
// larger payload is no message for this adapter, so it is dropped before it is copied.
inline constexpr std::size_t kMaxPayloadBytes = 256 * 1024;
// What may wait, topics included: 16 payloads of the largest size, or some thousand real
// envelopes, well beyond the 100 allowed by count.
inline constexpr std::size_t kInboundBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kInboundDepth = 100;

struct Inbound {
  std::string topic;
  std::string payload;
};

class InboundQueue {
 public:
  explicit InboundQueue(std::size_t capacity = kInboundDepth,
                        std::size_t byteBudget = kInboundBytes)
      : capacity_(capacity), byteBudget_(byteBudget) {}

  // Never blocks. The messages pushed out to make room, oldest first; nothing is queued once
  // closed, nor a message larger than the whole budget.
  std::vector<Inbound> Push(Inbound in) {
    std::vector<Inbound> evicted;
    const std::size_t size = Bytes(in);
    {
      std::lock_guard lock(mu_);
      if (closed_ || size > byteBudget_) {
        return evicted;
      }
      while (!queue_.empty() && (queue_.size() >= capacity_ || bytes_ + size > byteBudget_)) {
        bytes_ -= Bytes(queue_.front());
        evicted.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      bytes_ += size;
      queue_.push_back(std::move(in));
    }
    ready_.notify_one();
    return evicted;
  }

  // Blocks until a message arrives; nullopt once closed.
  std::optional<Inbound> Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) {
      return std::nullopt;
    }
    Inbound in = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= Bytes(in);
    return in;
  }

  // Wakes the reader; what waits is dropped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  static std::size_t Bytes(const Inbound& in) { return in.topic.size() + in.payload.size(); }

  const std::size_t capacity_;
  const std::size_t byteBudget_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Inbound> queue_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace quonkit::internal
