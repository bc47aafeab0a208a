// The push service's thread: one poll loop over every speaker's socket and a wake-up channel for
// the handles' commands. Each connection's decisions come from its LinkMachine; this loop does
// the I/O they ask for, keeps every buffer within its budget and hands events to the owners.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "push/frame.h"
#include "push/link_machine.h"
#include "push/push_service.h"

namespace vexo::push::internal {

// The owner's sink and whether the owner still wants events. The service thread calls the sink
// with `mu` held, so a handle that clears `alive` under `mu` knows no call is running or will
// follow. Recursive, so that a sink may destroy its own handle.
struct SinkSlot {
  explicit SinkSlot(PushSink s) : sink(std::move(s)) {}
  std::recursive_mutex mu;
  PushSink sink;
  bool alive = true;
};

// One speaker's connection as the service thread keeps it: the machine, and the socket and
// buffers of the machine's current attempt. Only that thread touches it once handed over.
struct Link {
  Link(std::uint64_t linkId, PushTarget target, std::shared_ptr<SinkSlot> sinkSlot,
       const PushOptions& options);

  const std::uint64_t id;
  std::string label;
  std::string ip;
  int port;
  std::shared_ptr<SinkSlot> slot;
  LinkMachine machine;

  std::uint64_t generation = 0;  // the attempt the socket belongs to
  int fd = -1;
  std::string key;
  // The handshake answer so far: it fails past kMaxHandshakeBytes, so at most that and one read.
  std::string in;
  // Bytes for the socket, oldest first: at most PushOptions::maxOutboundBytes.
  std::string out;
  // The latest ping's payload (125 bytes at most), answered once `out` is empty. A newer ping
  // replaces it: a pong not yet written is never queued twice.
  std::optional<std::string> pong;
  std::optional<FrameReader> reader;  // once open
  std::size_t held = 0;               // the buffers' capacity when last accounted
  // Bytes received in the window that began at `inboundSince`: at most maxInboundBytes.
  LinkMachine::Clock::time_point inboundSince{};
  std::size_t inboundBytes = 0;
};

struct Command {
  enum class Kind { kAdd, kRemove, kReachable, kAddress, kReconnect };
  Kind kind = Kind::kRemove;
  std::uint64_t id = 0;
  bool flag = false;
  std::string text{};
  std::uint64_t generation = 0;
  std::unique_ptr<Link> link{};
};

// What the handles and the service thread share: the command queue and its wake-up, under
// `mu_`. Everything below "service thread only" is touched by the service thread alone.
class PushCore {
 public:
  explicit PushCore(PushOptions options);
  ~PushCore();
  PushCore(const PushCore&) = delete;
  PushCore& operator=(const PushCore&) = delete;

  const PushOptions& Options() const { return options_; }
  const std::string& WakeError() const { return wakeError_; }
  std::uint64_t NextId() { return ++lastId_; }
  bool OnServiceThread() const { return serviceThread_.load() == std::this_thread::get_id(); }
  PushBuffers Buffers() const { return {held_.load(), peakHeld_.load()}; }

  // Queues a command for the service thread. Dropped once the thread has ended.
  void Post(Command command);
  void Wake();
  void Run(std::stop_token stop);

 private:
  using Clock = LinkMachine::Clock;
  using Event = LinkMachine::Event;
  using Action = LinkMachine::Action;

  void ApplyCommands(Clock::time_point now);
  void Apply(Command& command, Clock::time_point now);
  // Feeds `event` to the link's machine and performs what it decides, then the events that the
  // I/O of those actions gave, in order.
  void Drive(Link& link, Event event, Clock::time_point now);
  void Perform(Link& link, Action& action, std::vector<Event>& follow);
  std::optional<Event> Connect(Link& link, std::uint64_t generation);
  // Queues bytes within the budget; kFailed (misbehaving) past it.
  std::optional<Event> Queue(Link& link, std::string_view bytes);
  // Writes what waits, the pong once the rest is out: kWrote, or kFailed.
  Event Flush(Link& link);
  // Counts `bytes` received against the inbound budget; kFailed (misbehaving) past it.
  std::optional<Event> Meter(Link& link, std::size_t bytes, Clock::time_point now);
  void OnReady(Link& link, short revents, Clock::time_point now);
  void ReadAvailable(Link& link, Clock::time_point now);
  void OnBytes(Link& link, std::string_view bytes, Clock::time_point now);
  void OnFrames(Link& link, std::string_view bytes, Clock::time_point now);
  void Drop(Link& link, std::uint16_t closeCode);
  void ReportDown(Link& link, const Action& action);
  void Deliver(Link& link, PushEvent event);
  void Account(Link& link);
  MaskKey NewMask();

  const PushOptions options_;
  const int wakeFd_;
  std::string wakeError_;
  std::atomic<std::uint64_t> lastId_{0};
  std::atomic<std::thread::id> serviceThread_{};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peakHeld_{0};

  std::mutex mu_;
  std::vector<Command> commands_;
  bool stopped_ = false;

  // Service thread only.
  std::map<std::uint64_t, std::unique_ptr<Link>> links_;
  std::mt19937_64 random_{std::random_device{}()};
  std::size_t heldTotal_ = 0;
  // One read: a small one, since each read of pings becomes up to one event per two bytes, and
  // 16 of them per readiness still take a whole message of the largest size.
  std::array<char, 4096> readBuf_{};
  std::vector<FrameEvent> frames_;  // reused for every read
};

}  // namespace vexo::push::internal
