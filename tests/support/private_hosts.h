// Host names of this test's own choosing: the calling thread (and every thread it starts from
// then on) moves into a mount namespace of its own, where a private file is bind-mounted over
// /etc/hosts. The machine's own file is never touched. Needs root.
#pragma once

#include <string>

namespace testsupport {

class PrivateHosts {
 public:
  // `contents` is the hosts file to resolve through, e.g. "::1 localhost\n127.0.0.1 localhost\n".
  // Ok() is false (with the reason in Error()) when the namespace or the mount failed.
  explicit PrivateHosts(const std::string& contents);
  // Unmounts the private file: the thread sees the machine's /etc/hosts again.
  ~PrivateHosts();
  PrivateHosts(const PrivateHosts&) = delete;
  PrivateHosts& operator=(const PrivateHosts&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  std::string file_;
  bool mounted_ = false;
  std::string error_;
};

// A TCP listener on `address`:`port` whose backlog is full: the kernel drops every further SYN,
// so a connection attempt to it neither succeeds nor is refused (as at a host that has gone
// silent). Ok() is false when it could not be set up.
class SilentListener {
 public:
  SilentListener(const std::string& address, int port);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool Ok() const { return ok_; }

 private:
  int listener_ = -1;
  int fillers_[4] = {-1, -1, -1, -1};
  bool ok_ = false;
};

}  // namespace testsupport
