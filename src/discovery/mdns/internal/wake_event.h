// An event a thread can wait on beside its sockets (an eventfd): another thread sets it to end
// the wait, for example when the owner is being destroyed.
#pragma once

#include "quonkit/error.h"

namespace vexo::mdns::internal {

class WakeEvent {
 public:
  // Sets Failed() when no eventfd can be made.
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // The error of the construction, if any; Fd() is -1 then.
  const quonkit::Error& Failed() const { return err_; }
  // Readable while set.
  int Fd() const { return fd_; }
  // Thread-safe.
  void Set() const;
  // Forgets a Set that no wait has seen.
  void Clear() const;

 private:
  int fd_ = -1;
  quonkit::Error err_;
};

}  // namespace vexo::mdns::internal
