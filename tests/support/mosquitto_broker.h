// A real Mosquitto broker for integration tests: its own config, password file and log in a
// temporary folder, listening on a loopback port taken from the kernel. Start() returns only
// once the broker accepts TCP connections; Stop()/Restart() keep the port.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

struct BrokerUser {
  std::string name;
  std::string password;
};

struct BrokerOptions {
  // Accounts in the password file; anonymous clients are refused.
  std::vector<BrokerUser> users{{"hub", "hub-secret"}};
  // Contents of an ACL file ("user NAME" / "topic readwrite PATTERN" lines); none when empty.
  std::string acl;
  // "set_tcp_nodelay true": the broker's own sockets skip Nagle's algorithm (Mosquitto's
  // default is false).
  bool tcpNoDelay = false;
};

class MosquittoBroker {
 public:
  // Writes the config, password and ACL files and reserves the port; does not start.
  explicit MosquittoBroker(BrokerOptions options = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker and polls until it accepts connections (at most `timeout`). False, with
  // the reason in Log(), when it did not come up. The broker is terminated when the calling
  // thread ends, so call it from the test's main thread.
  [[nodiscard]] bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Terminates the broker and waits for it; the port stays reserved for a later Start().
  void Stop();
  [[nodiscard]] bool Restart() {
    Stop();
    return Start();
  }
  bool Running() const { return pid_ > 0; }
  // Freezes the broker (SIGSTOP): connections stay open but nothing is answered. Resume()
  // thaws it.
  void Pause();
  void Resume();

  int Port() const { return port_; }
  // "tcp://127.0.0.1:PORT".
  std::string Uri() const;
  const BrokerOptions& Options() const { return options_; }

  // The broker's log file and what it wrote to stdout/stderr.
  std::string Log() const;
  // Prints Log() to stderr when the running GoogleTest test has failed; call it in TearDown.
  void PrintLogIfFailed() const;

 private:
  void WriteFiles();

  BrokerOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 chosen by the kernel (bound to port 0, read back, released).
int FreeLoopbackPort();

}  // namespace testsupport
