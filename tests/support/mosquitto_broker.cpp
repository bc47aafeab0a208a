/*
 * Runs a real Mosquitto process for tests, listening on a loopback port with its own temporary
 * folder. The constructor writes the password file, optional ACL and configuration, and Start then
 * launches the broker and waits until it accepts a connection. The process id is the shared state:
 * it is positive while a child is running or paused, and Stop, Pause and Resume do nothing
 * otherwise. Port and folder last as long as the object, so a broker can be stopped and started
 * again at the same address.
 */
#include "tests/support/mosquitto_broker.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kMosquittoPasswd = "/usr/bin/mosquitto_passwd";

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The connection is closed straight away; success only shows that something is listening on the
// port.
bool AcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A file that can't be opened gives an empty string, so Log works before the broker has written
// anything.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

// Runs a program to completion with its output discarded; true on exit status 0.
bool RunQuietly(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    // The pointers borrow from args, which stays alive in the child until execv replaces it. execv
    // needs the null entry at the end.
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // If the program can't be started, the child exits with 127, which counts as failure here like
  // any other non-zero status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CurrentUserName() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

// Binding to port 0 makes the kernel pick a free port, and getsockname reads back which one. The
// socket is closed before returning so that the broker can bind the port itself.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket() failed");
  }
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

MosquittoBroker::MosquittoBroker(BrokerOptions options) : options_(std::move(options)) {
  WriteFiles();
}

MosquittoBroker::~MosquittoBroker() {
  // The broker must be gone before its folder is removed, because it keeps its log there.
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string MosquittoBroker::Uri() const {
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

void MosquittoBroker::WriteFiles() {
  std::string tmpl = (std::getenv("TMPDIR") != nullptr ? std::string(std::getenv("TMPDIR"))
                                                       : std::string("/tmp")) +
                     "/mosquitto-test.XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = tmpl;
  port_ = FreeLoopbackPort();

  const std::string passwd = dir_ + "/passwd";
  bool first = true;
  for (const auto& u : options_.users) {
    std::vector<std::string> args{kMosquittoPasswd, "-b"};
    // The -c option creates the file anew, so it goes only with the first user; passing it again
    // would wipe the users added before.
    if (first) {
      args.push_back("-c");
    }
    args.insert(args.end(), {passwd, u.name, u.password});
    if (!RunQuietly(args)) {
      throw std::runtime_error("mosquitto_passwd failed for " + u.name);
    }
    first = false;
  }

  std::ostringstream conf;
  // Started as root, Mosquitto would drop to the "mosquitto" account, which cannot read this
  // folder; staying the current user avoids that.
  conf << "user " << CurrentUserName() << "\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous false\n"
       << "password_file " << passwd << "\n"
       << "persistence false\n"
       << "log_dest file " << dir_ << "/mosquitto.log\n"
       << "log_type all\n";
  if (options_.tcpNoDelay) {
    conf << "set_tcp_nodelay true\n";
  }
  // Without rules no acl_file line is written, so Mosquitto applies no ACL.
  if (!options_.acl.empty()) {
    WriteFile(dir_ + "/acl", options_.acl);
    conf << "acl_file " << dir_ << "/acl\n";
  }
  WriteFile(dir_ + "/mosquitto.conf", conf.str());
}

bool MosquittoBroker::Start(std::chrono::milliseconds timeout) {
  // Already started, which includes a paused broker: it is not resumed here.
  if (pid_ > 0) {
    return true;
  }
  const std::string conf = dir_ + "/mosquitto.conf";
  const std::string out = dir_ + "/stdout.log";
  pid_t pid = ::fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    // A test process that dies (a sanitizer abort) takes its broker with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Append mode keeps the output of earlier runs when the broker is restarted.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execl(kMosquitto, kMosquitto, "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;

  // Three ways out: the port answers, the child exits early, or time runs out and the child is
  // stopped.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (AcceptsConnections(port_)) {
      return true;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already collected the child, so its id is dropped; the system may give that
      // number to another process, which Stop must not signal.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return false;
}

// A paused process would not act on SIGTERM, so SIGCONT is sent first. The broker then has 5
// seconds to exit before SIGKILL, and both paths collect the child so that no zombie stays behind.
void MosquittoBroker::Stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

// SIGSTOP freezes the process but leaves its sockets open, so clients see a silent broker rather
// than a closed connection.
void MosquittoBroker::Pause() {
  if (pid_ > 0) {
    ::kill(pid_, SIGSTOP);
  }
}

void MosquittoBroker::Resume() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
  }
}

std::string MosquittoBroker::Log() const {
  if (dir_.empty()) {
    return {};
  }
  // Joins Mosquitto's own log with its captured output, where messages from before the log file is
  // opened can appear.
  return ReadFile(dir_ + "/mosquitto.log") + ReadFile(dir_ + "/stdout.log");
}

void MosquittoBroker::PrintLogIfFailed() const {
  if (!::testing::Test::HasFailure()) {
    return;
  }
  std::cerr << "---- mosquitto log (port " << port_ << ") ----\n"
            << Log() << "---- end of mosquitto log ----\n";
}

}  // namespace testsupport
