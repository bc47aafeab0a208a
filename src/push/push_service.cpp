/*
 * Handles and service here do no socket work: they check arguments on the caller's thread and post
 * commands, tagged with a connection id, to a shared core that the service thread runs. Opening
 * creates a slot holding the sink, shared by the link and the handle, so closing can silence the
 * sink before the link is removed. Handles share ownership of the core, so posting from one that
 * outlives the service still reaches a live object.
 */
#include "push/push_service.h"

#include <mutex>
#include <utility>

#include "push/internal/push_core.h"
#include "utils/ip_endpoint.h"

namespace vexo::push {
namespace {

using internal::Command;

// The socket address of an IP literal, or nullopt for anything else or a port out of range.
bool IsEndpoint(const std::string& ip, int port) {
  // The range is checked before the cast, which would wrap: 65616 would become port 80 and pass.
  return port >= 1 && port <= 65535 &&
         utils::ParseIpEndpoint(ip, static_cast<std::uint16_t>(port)).has_value();
}

}  // namespace

std::string_view DisconnectReasonText(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::kRefused:
      return "refused";
    case DisconnectReason::kTimedOut:
      return "timed out";
    case DisconnectReason::kUnreachable:
      return "unreachable";
    case DisconnectReason::kClosedByPeer:
      return "closed by peer";
    case DisconnectReason::kProtocolError:
      return "protocol error";
    case DisconnectReason::kClosedLocally:
      return "closed locally";
    case DisconnectReason::kMisbehaving:
      return "misbehaving";
  }
  return "unknown";
}

PushConnection::PushConnection(std::shared_ptr<internal::PushCore> core, std::uint64_t id,
                               std::shared_ptr<internal::SinkSlot> slot)
    : core_(std::move(core)), id_(id), slot_(std::move(slot)) {}

// Moving empties the other handle's `core_`, so its destructor finds nothing to close; the id left
// behind is unused.
PushConnection::PushConnection(PushConnection&& other) noexcept
    : core_(std::move(other.core_)), id_(other.id_), slot_(std::move(other.slot_)) {}

PushConnection& PushConnection::operator=(PushConnection&& other) noexcept {
  if (this != &other) {
    // The old connection must be closed while `core_` and `id_` still name it; after the moves
    // nothing could remove it.
    Close();
    core_ = std::move(other.core_);
    id_ = other.id_;
    slot_ = std::move(other.slot_);
  }
  return *this;
}

PushConnection::~PushConnection() {
  Close();
}

void PushConnection::Close() {
  if (!core_) {
    return;
  }
  // Declared outside the locked block so that the sink, and whatever it captured, is destroyed
  // after the mutex is released.
  PushSink doomed;
  {
    std::lock_guard lock(slot_->mu);
    slot_->alive = false;
    // Inside the sink the function is still running; it is released with the link instead.
    if (!core_->OnServiceThread()) {
      doomed = std::move(slot_->sink);
    }
  }
  core_->Post({.kind = Command::Kind::kRemove, .id = id_});
  core_.reset();
  slot_.reset();
}

void PushConnection::SetSpeakerReachable(bool reachable) {
  if (core_) {
    core_->Post({.kind = Command::Kind::kReachable, .id = id_, .flag = reachable});
  }
}

quonkit::Error PushConnection::SetAddress(const std::string& ip) {
  if (!core_) {
    return quonkit::Error("push connection is closed");
  }
  // The port only completes the endpoint check; the command carries the address alone.
  if (!IsEndpoint(ip, kPushPort)) {
    return quonkit::Error("not an IP address: " + ip);
  }
  core_->Post({.kind = Command::Kind::kAddress, .id = id_, .text = ip});
  return {};
}

void PushConnection::Reconnect(std::string why, std::uint64_t generation) {
  if (core_) {
    core_->Post({.kind = Command::Kind::kReconnect,
                 .id = id_,
                 .text = std::move(why),
                 .generation = generation});
  }
}

void PushConnection::Reconnect(std::string why) {
  // Attempts count from 1, so 0 matches none and stands for the current one.
  Reconnect(std::move(why), 0);
}

PushService::PushService(PushOptions options)
    : core_(std::make_shared<internal::PushCore>(std::move(options))) {
  if (core_->WakeError().empty()) {
    thread_ = std::jthread([core = core_.get()](std::stop_token stop) { core->Run(stop); });
  }
}

PushService::~PushService() {
  if (thread_.joinable()) {
    // Stop is requested before the wake-up, so the woken thread can see it; the join keeps `core_`
    // alive for the raw pointer the thread uses.
    thread_.request_stop();
    core_->Wake();
    thread_.join();
  }
}

quonkit::Result<PushConnection> PushService::Open(PushTarget target, PushSink sink) {
  if (!core_->WakeError().empty()) {
    return {{}, quonkit::Error("push service has no wake-up channel: " + core_->WakeError())};
  }
  if (!IsEndpoint(target.ip, target.port)) {
    return {{},
            quonkit::Error("not an IP address and port: " + target.ip + ":" +
                           std::to_string(target.port))};
  }
  if (!sink) {
    return {{}, quonkit::Error("push connection without a sink")};
  }
  auto slot = std::make_shared<internal::SinkSlot>(std::move(sink));
  const std::uint64_t id = core_->NextId();
  auto link = std::make_unique<internal::Link>(id, std::move(target), slot, core_->Options());
  // Posted before the handle exists, so every command from the handle follows its add.
  core_->Post({.kind = Command::Kind::kAdd, .id = id, .link = std::move(link)});
  return {PushConnection(core_, id, std::move(slot)), {}};
}

PushBuffers PushService::Buffers() const {
  return core_->Buffers();
}

}  // namespace vexo::push
