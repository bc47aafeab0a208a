/*
 * Wraps a non-blocking eventfd whose counter is raised to make it readable and read back to zero
 * to reset it.
 */
#include "discovery/mdns/internal/wake_event.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vexo::mdns::internal {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    err_ = quonkit::Error(std::string("eventfd: ") + std::strerror(errno));
  }
}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

void WakeEvent::Set() const {
  const std::uint64_t one = 1;
  if (write(fd_, &one, sizeof one) < 0) {
    spdlog::debug("mDNS wait not woken: {}", std::strerror(errno));
  }
}

void WakeEvent::Clear() const {
  std::uint64_t drained = 0;
  // One read takes the whole count, however many Sets came before; the next fails at once, ending
  // the loop.
  while (read(fd_, &drained, sizeof drained) > 0) {
  }
}

}  // namespace vexo::mdns::internal
