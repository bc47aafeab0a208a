// A Go-style channel between threads: a bounded FIFO whose capacity 0 is a rendezvous (a send
// succeeds only when a receiver is waiting for it). Sends can give up after a time-out, and a
// closed channel wakes every waiter. Safe for any number of senders and receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quonkit {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks until the value is taken into the buffer (or handed to a waiting receiver when the
  // capacity is 0). Returns false, dropping the value, when the channel is closed.
  bool Send(T value) { return SendUntil(std::move(value), std::nullopt); }

  // Like Send, but gives up and returns false when `timeout` passes first.
  template <typename Rep, typename Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> timeout) {
    return SendUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // Never blocks: false when there is no room (no waiting receiver for capacity 0) or the
  // channel is closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || !HasRoomLocked()) {
      return false;
    }
    buf_.push_back(std::move(value));
    receivable_.notify_one();
    return true;
  }

  // Blocks until a value arrives. Returns nullopt once the channel is closed and drained.
  std::optional<T> Receive() { return ReceiveUntil(std::nullopt); }

  // Like Receive, but returns nullopt when `timeout` passes first.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    return ReceiveUntil(std::chrono::steady_clock::now() + timeout);
  }

  // Wakes every waiter: pending sends fail, receivers drain what is buffered and then get
  // nullopt. Closing twice is harmless.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    receivable_.notify_all();
    sendable_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // A rendezvous channel holds at most one value per receiver that is already waiting, so a
  // value placed in the buffer is always taken (see ReceiveUntil).
  bool HasRoomLocked() const {
    return capacity_ == 0 ? buf_.size() < waitingReceivers_ : buf_.size() < capacity_;
  }

  bool SendUntil(T value, Deadline deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || HasRoomLocked(); };
    if (deadline) {
      if (!sendable_.wait_until(lock, *deadline, ready)) {
        return false;
      }
    } else {
      sendable_.wait(lock, ready);
    }
    if (closed_) {
      return false;
    }
    buf_.push_back(std::move(value));
    receivable_.notify_one();
    return true;
  }

  std::optional<T> ReceiveUntil(Deadline deadline) {
    std::unique_lock lock(mu_);
    ++waitingReceivers_;
    sendable_.notify_all();
    // A receiver leaves without a value only when the buffer is empty, so a value sent to a
    // rendezvous channel on the strength of this receiver's presence is never stranded.
    auto ready = [&] { return closed_ || !buf_.empty(); };
    bool gotReady = true;
    if (deadline) {
      gotReady = receivable_.wait_until(lock, *deadline, ready);
    } else {
      receivable_.wait(lock, ready);
    }
    --waitingReceivers_;
    if (!gotReady || buf_.empty()) {
      return std::nullopt;
    }
    T value = std::move(buf_.front());
    buf_.pop_front();
    sendable_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable receivable_;
  std::condition_variable sendable_;
  std::deque<T> buf_;
  std::size_t waitingReceivers_ = 0;
  bool closed_ = false;
};

}  // namespace quonkit
