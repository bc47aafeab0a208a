// Tells when the host's network interfaces change: a route netlink socket subscribed to the
// kernel's link and address events, readable when one has come. The announcement listener
// waits on it to notice an interface that went away or came (back).
#pragma once

#include <memory>

#include "quonkit/error.h"

namespace vexo::mdns::internal {

class LinkWatch {
 public:
  [[nodiscard]] static quonkit::Result<std::unique_ptr<LinkWatch>> Open();
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // Readable when events wait.
  int Fd() const { return fd_; }
  // Reads away the events waiting (their content does not matter: the interfaces are listed
  // again). True when there were any, or when the kernel dropped some for lack of room.
  bool Drain() const;

 private:
  explicit LinkWatch(int fd) : fd_(fd) {}

  const int fd_;
};

}  // namespace vexo::mdns::internal
