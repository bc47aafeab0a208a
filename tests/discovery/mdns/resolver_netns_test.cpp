// The browser against a real responder (python3-zeroconf), in a lab of two network namespaces
// joined by a veth pair that each test builds and removes. The browser's sockets are opened
// only inside the lab, so nothing is ever sent on the machine's own interfaces.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "discovery/mdns/internal/multicast_sockets.h"
#include "discovery/mdns/listener.h"
#include "discovery/mdns/resolver.h"
#include "tests/support/log_capture.h"

extern char** environ;

namespace vexo::mdns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kResponderScript = VEXO_MDNS_RESPONDER;

// Runs a program to its end; returns its exit status (-1 when it could not start).
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Moves the calling thread into namespace `ns` for good, then runs `fn`; returns a failure
// text, empty on success.
std::string InNamespace(const std::string& ns, const std::function<std::string()>& fn) {
  const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return "could not enter " + ns;
  }
  close(fd);
  struct stat want {};
  struct stat have {};
  if (stat(("/run/netns/" + ns).c_str(), &want) != 0 ||
      stat("/proc/thread-self/ns/net", &have) != 0 || want.st_ino != have.st_ino) {
    return "thread is not in " + ns;
  }
  return fn();
}

// A child process with its standard input and output on pipes, its errors in a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& errFile) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~Child() { Stop(); }

  bool Started() const { return pid_ > 0; }

  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line of output, or nullopt when none comes within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) {
        return std::nullopt;
      }
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char chunk[256];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes its input (the responder then withdraws its services and exits); kills it when it
  // has not ended within five seconds.
  void Stop() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      const auto until = Clock::now() + 5s;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        // Waiting for a child to exit: waitpid has no time-out of its own.
        std::this_thread::sleep_for(20ms);
      }
      pid_ = -1;
    }
    if (stdout_ >= 0) {
      close(stdout_);
      stdout_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes the labs of earlier runs that died before their TearDown (their process is gone).
void RemoveStaleLabs() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    const std::size_t dash = name.rfind('-');
    if (name.rfind("vx-mdns-", 0) != 0 || dash == std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + dash + 1));
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
      RunProgram({"ip", "netns", "del", name});
    }
  }
}

class MdnsLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // Building the lab needs root; without it the browser would have nowhere safe to run.
    ASSERT_EQ(geteuid(), 0u) << "the mDNS live tests build network namespaces and must run as "
                                "root; they refuse to run the browser anywhere else";
    RemoveStaleLabs();
    const std::string id = std::to_string(getpid());
    nsA_ = "vx-mdns-a-" + id;
    nsB_ = "vx-mdns-b-" + id;
    vethA_ = "vxma" + id;
    vethB_ = "vxmb" + id;
    errFile_ = "/tmp/vx-mdns-responder-" + id + ".log";
    ASSERT_EQ(RunProgram({"ip", "netns", "add", nsA_}), 0);
    ASSERT_EQ(RunProgram({"ip", "netns", "add", nsB_}), 0);
    ASSERT_NO_FATAL_FAILURE(MakeLink());
  }

  // The veth pair between the namespaces, with its addresses and multicast routes. Made anew,
  // the interfaces have the same names but new indexes, and no group is joined on them.
  void MakeLink() {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", vethA_, "type", "veth", "peer", "name", vethB_},
        {"ip", "link", "set", vethA_, "netns", nsA_},
        {"ip", "link", "set", vethB_, "netns", nsB_},
        {"ip", "-n", nsA_, "addr", "add", kAddrA + std::string("/24"), "dev", vethA_},
        {"ip", "-n", nsB_, "addr", "add", kAddrB + std::string("/24"), "dev", vethB_},
        {"ip", "-n", nsA_, "link", "set", vethA_, "multicast", "on", "up"},
        {"ip", "-n", nsB_, "link", "set", vethB_, "multicast", "on", "up"},
        {"ip", "-n", nsA_, "link", "set", "lo", "up"},
        {"ip", "-n", nsB_, "link", "set", "lo", "up"},
        {"ip", "-n", nsA_, "route", "add", "224.0.0.0/4", "dev", vethA_},
        {"ip", "-n", nsB_, "route", "add", "224.0.0.0/4", "dev", vethB_},
    };
    for (const auto& step : steps) {
      std::string text;
      for (const auto& a : step) {
        text += a + " ";
      }
      ASSERT_EQ(RunProgram(step), 0) << "lab step failed: " << text;
    }
  }

  // Deleting one end takes the pair away.
  void RemoveLink() { ASSERT_EQ(RunProgram({"ip", "-n", nsA_, "link", "del", vethA_}), 0); }

  void TearDown() override {
    for (auto& r : responders_) {
      r->Stop();
    }
    if (HasFailure() && !errFile_.empty()) {
      std::cerr << "responder log:\n" << ReadFile(errFile_);
    }
    responders_.clear();
    if (nsA_.empty()) {
      return;
    }
    // Deleting a namespace takes its end of the veth pair along; the pair may still sit in the
    // root namespace if the lab was only half built.
    RunProgram({"ip", "netns", "del", nsA_});
    RunProgram({"ip", "netns", "del", nsB_});
    if (if_nametoindex(vethA_.c_str()) != 0) {
      RunProgram({"ip", "link", "del", vethA_});
    }
    if (if_nametoindex(vethB_.c_str()) != 0) {
      RunProgram({"ip", "link", "del", vethB_});
    }
    std::remove(errFile_.c_str());
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + nsA_)) << "namespace left behind";
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + nsB_)) << "namespace left behind";
    EXPECT_EQ(if_nametoindex(vethA_.c_str()), 0u) << "veth left behind";
    EXPECT_EQ(if_nametoindex(vethB_.c_str()), 0u) << "veth left behind";
  }

  // Runs `fn` on a thread that has entered namespace B, so that the interfaces it sees and the
  // sockets it opens are the lab's. `fn` returns a failure text, empty on success.
  void InLab(const std::function<std::string()>& fn) {
    std::string failure;
    std::thread([&] { failure = InNamespace(nsB_, fn); }).join();
    EXPECT_EQ(failure, "");
  }

  // A resolver whose sockets are the lab's; null (and a failed test) when it cannot be made.
  std::unique_ptr<Resolver> CreateInLab(ResolverOptions options) {
    std::unique_ptr<Resolver> resolver;
    InLab([&]() -> std::string {
      auto [r, err] = Resolver::Create(std::move(options));
      resolver = std::move(r);
      return err ? "Create: " + err.Text() : "";
    });
    return resolver;
  }

  // A listener on the lab's interface that hands what it hears to `heard`.
  std::unique_ptr<Listener> ListenInLab(std::shared_ptr<Resolver::EntryChannel> heard,
                                        ListenerTiming timing = {}) {
    std::unique_ptr<Listener> listener;
    InLab([&]() -> std::string {
      auto [l, err] = Listener::Create(
          "._soundtouch._tcp", ".local",
          [heard](ServiceEntry e) { (void)heard->TrySend(std::move(e)); },
          ResolverOptions{{vethB_}, true, false}, timing);
      listener = std::move(l);
      return err ? "Listener::Create: " + err.Text() : "";
    });
    return listener;
  }

  std::unique_ptr<Resolver> CreateInLab() { return CreateInLab(ResolverOptions{{vethB_}}); }

  // Starts a responder in namespace A announcing `names` and waits until it is announcing. It
  // sends each answer `answerDelay` late.
  void StartResponder(const std::vector<std::string>& names,
                      std::chrono::milliseconds answerDelay = 0ms) {
    StartResponderAt(kAddrA, names, answerDelay);
  }
  void StartResponderAt(const std::string& address, const std::vector<std::string>& names,
                        std::chrono::milliseconds answerDelay = 0ms) {
    std::vector<std::string> args = {"ip",
                                     "netns",
                                     "exec",
                                     nsA_,
                                     "/usr/bin/python3",
                                     kResponderScript,
                                     "--delay-ms",
                                     std::to_string(answerDelay.count()),
                                     address};
    args.insert(args.end(), names.begin(), names.end());
    responders_.push_back(std::make_unique<Child>(args, errFile_));
    ASSERT_TRUE(responders_.back()->Started());
    ASSERT_EQ(responders_.back()->ReadLine(30s), "ready") << ReadFile(errFile_);
  }

  // Every entry until the channel is closed, and when that happened.
  struct Received {
    std::vector<ServiceEntry> entries;
    Clock::time_point closedAt{};
    bool closed = false;
  };
  static Received Drain(Resolver::EntryChannel& ch, Clock::time_point deadline) {
    Received r;
    while (auto e = ch.ReceiveFor(deadline + 3s - Clock::now())) {
      r.entries.push_back(std::move(*e));
    }
    r.closedAt = Clock::now();
    r.closed = ch.Closed();
    return r;
  }

  static std::shared_ptr<Resolver::EntryChannel> NewChannel() {
    return std::make_shared<Resolver::EntryChannel>(0);
  }

  static constexpr const char* kAddrA = "10.213.7.1";
  static constexpr const char* kAddrB = "10.213.7.2";

  std::string nsA_;
  std::string nsB_;
  std::string vethA_;
  std::string vethB_;
  std::string errFile_;
  std::vector<std::unique_ptr<Child>> responders_;
};

TEST_F(MdnsLab, JoinsBothGroupsOnTheMulticastInterfacesOnly) {
  // Without a list every interface of namespace B that is up and multicast: the veth, not lo.
  auto resolver = CreateInLab(ResolverOptions{});
  ASSERT_TRUE(resolver);
  EXPECT_EQ(resolver->Joined(), (std::vector<std::string>{vethB_ + "/IPv4", vethB_ + "/IPv6"}));

  auto v4 = CreateInLab(ResolverOptions{{vethB_}, true, false});
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Joined(), (std::vector<std::string>{vethB_ + "/IPv4"}));
}

TEST_F(MdnsLab, CreateFailsWithoutAMulticastInterface) {
  std::string err;
  std::thread([&] {
    const int fd = open(("/run/netns/" + nsB_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    err = Resolver::Create(ResolverOptions{{"lo"}}).err.Text();
  }).join();
  EXPECT_EQ(err, "no interface is up and supports multicast");
}

TEST_F(MdnsLab, DeliversOneInstanceOnceWithPortAddressAndTxt) {
  StartResponder({"Kitchen"});
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  auto entries = NewChannel();
  const auto deadline = Clock::now() + 3s;
  ASSERT_FALSE(resolver->Browse(deadline, "._soundtouch._tcp", ".local", entries));

  const Received got = Drain(*entries, deadline);
  ASSERT_TRUE(got.closed);
  ASSERT_EQ(got.entries.size(), 1u);
  const ServiceEntry& e = got.entries[0];
  EXPECT_EQ(e.instance, "Kitchen");
  EXPECT_EQ(e.service, "_soundtouch._tcp");
  EXPECT_EQ(e.domain, "local");
  EXPECT_EQ(e.hostName, "SoundTouch-Kitchen.local.");
  EXPECT_EQ(e.port, 8090);
  EXPECT_EQ(e.addrIPv4, (std::vector<std::string>{kAddrA}));
  EXPECT_GT(e.ttl, 0u);
  std::vector<std::string> text = e.text;
  std::sort(text.begin(), text.end());
  EXPECT_EQ(text, (std::vector<std::string>{"MAC=A0F6FD000000", "MODEL=SoundTouch 10"}));
}

TEST_F(MdnsLab, DeliversEveryInstance) {
  StartResponder({"Kitchen", "Living Room"});
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  auto entries = NewChannel();
  const auto deadline = Clock::now() + 3s;
  ASSERT_FALSE(resolver->Browse(deadline, "_soundtouch._tcp", "local", entries));

  const Received got = Drain(*entries, deadline);
  ASSERT_TRUE(got.closed);
  std::vector<std::string> names;
  for (const auto& e : got.entries) {
    names.push_back(e.instance);
    EXPECT_EQ(e.addrIPv4, (std::vector<std::string>{kAddrA}));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Kitchen", "Living Room"}));
}

TEST_F(MdnsLab, FindsSpeakersThatJustAnnouncedAtOnceInTheOrderTheyAnswer) {
  // Three speakers, each with a responder of its own answering 0, 150 and 300 ms after a
  // question, in an order that is not the alphabetical one.
  struct Speaker {
    std::string name;
    std::chrono::milliseconds answerDelay;
  };
  const std::vector<Speaker> speakers = {{"Living Room", 0ms}, {"Kitchen", 150ms}, {"Bath", 300ms}};
  for (const auto& s : speakers) {
    StartResponder({s.name}, s.answerDelay);
  }
  // All announce just before the browse, as after a power cut or when another device has just
  // asked: for a second, a responder may not multicast these records again.
  for (auto& r : responders_) {
    ASSERT_TRUE(r->WriteLine("announce"));
  }
  for (auto& r : responders_) {
    ASSERT_EQ(r->ReadLine(5s), "announced");
  }
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  auto entries = NewChannel();
  const auto start = Clock::now();
  const auto deadline = start + 2s;
  ASSERT_FALSE(resolver->Browse(deadline, "._soundtouch._tcp", ".local", entries));

  std::vector<std::string> names;
  while (auto e = entries->ReceiveFor(deadline + 3s - Clock::now())) {
    const auto at = Clock::now() - start;
    names.push_back(e->instance);
    auto s = std::find_if(speakers.begin(), speakers.end(),
                          [&](const Speaker& sp) { return sp.name == e->instance; });
    ASSERT_NE(s, speakers.end()) << e->instance;
    // The answers to the first query: a few ms after the responder's own delay. Without them
    // the first answers come a second after the query.
    EXPECT_LT(at - s->answerDelay, 600ms)
        << e->instance << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Living Room", "Kitchen", "Bath"}));
}

TEST_F(MdnsLab, DeliversAnInstanceAnnouncedAgainOnlyOnce) {
  StartResponder({"Kitchen"});
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  auto entries = NewChannel();
  const auto deadline = Clock::now() + 4s;
  ASSERT_FALSE(resolver->Browse(deadline, "._soundtouch._tcp", ".local", entries));

  auto first = entries->ReceiveFor(3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->instance, "Kitchen");
  // Announced twice more while the browse runs, and answering its questions all along.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(responders_[0]->WriteLine("announce"));
    ASSERT_EQ(responders_[0]->ReadLine(3s), "announced");
  }

  const Received rest = Drain(*entries, deadline);
  EXPECT_TRUE(rest.closed);
  EXPECT_TRUE(rest.entries.empty()) << "delivered again: " << ToString(rest.entries[0]);
}

TEST_F(MdnsLab, ClosesTheChannelAtTheDeadline) {
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  auto entries = NewChannel();
  const auto deadline = Clock::now() + 1500ms;
  ASSERT_FALSE(resolver->Browse(deadline, "._soundtouch._tcp", ".local", entries));

  const Received got = Drain(*entries, deadline);
  ASSERT_TRUE(got.closed);
  EXPECT_TRUE(got.entries.empty());
  EXPECT_GE(got.closedAt, deadline);
  EXPECT_LT(got.closedAt, deadline + 500ms);

  // A deadline already passed closes at once; the resolver can browse again.
  auto again = NewChannel();
  ASSERT_FALSE(resolver->Browse(Clock::now() - 1s, "._soundtouch._tcp", ".local", again));
  EXPECT_FALSE(again->ReceiveFor(2s));
  EXPECT_TRUE(again->Closed());
}

TEST_F(MdnsLab, StillHandsOverTheEntryInHandAtTheDeadlineThenCloses) {
  StartResponder({"Kitchen", "Living Room"});
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  auto entries = NewChannel();
  const auto deadline = Clock::now() + 2s;
  ASSERT_FALSE(resolver->Browse(deadline, "._soundtouch._tcp", ".local", entries));

  // A slow collector: it takes nothing until the deadline has passed. The browser found both
  // instances long before, and waits with the first in hand.
  std::this_thread::sleep_until(deadline + 500ms);
  EXPECT_FALSE(entries->Closed());
  EXPECT_TRUE(entries->ReceiveFor(1s));
  EXPECT_FALSE(entries->ReceiveFor(1s));
  EXPECT_TRUE(entries->Closed());
}

TEST_F(MdnsLab, RefusesABrowseThatCannotStart) {
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  auto entries = NewChannel();
  const auto deadline = Clock::now() + 2s;
  EXPECT_TRUE(resolver->Browse(deadline, std::string(64, 's') + "._tcp", "local", entries));
  EXPECT_TRUE(resolver->Browse(deadline, "...", "local", entries));
  EXPECT_FALSE(entries->Closed());

  ASSERT_FALSE(resolver->Browse(deadline, "_soundtouch._tcp", "local", entries));
  EXPECT_EQ(resolver->Browse(deadline, "_soundtouch._tcp", "local", NewChannel()).Text(),
            "a browse of this resolver is still running");
}

TEST_F(MdnsLab, DestroyingTheResolverEndsABrowseWithAnEntryInHand) {
  StartResponder({"Kitchen"});
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  auto entries = NewChannel();
  ASSERT_FALSE(resolver->Browse(Clock::now() + 60s, "._soundtouch._tcp", ".local", entries));
  // Nobody receives, so within this second the browse finds Kitchen and blocks handing it
  // over; the destructor must end it without waiting for a receiver.
  std::this_thread::sleep_for(1s);
  const auto start = Clock::now();
  resolver.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(entries->Closed());
  EXPECT_FALSE(entries->ReceiveFor(100ms));
}

TEST_F(MdnsLab, AListenerHearsASpeakerAnnounceItselfUnasked) {
  auto heard = std::make_shared<Resolver::EntryChannel>(16);
  auto listener = ListenInLab(heard);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->Joined(), (std::vector<std::string>{vethB_ + "/IPv4"}));

  // Coming up, a speaker announces itself; nobody asked.
  StartResponder({"Kitchen"});
  auto e = heard->ReceiveFor(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->instance, "Kitchen");
  EXPECT_EQ(e->port, 8090);
  EXPECT_EQ(e->addrIPv4, (std::vector<std::string>{kAddrA}));
  // Every announcement is heard, not only the first.
  while (heard->ReceiveFor(1500ms)) {
  }
  ASSERT_TRUE(responders_[0]->WriteLine("announce"));
  ASSERT_EQ(responders_[0]->ReadLine(5s), "announced");
  e = heard->ReceiveFor(3s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->instance, "Kitchen");
}

TEST_F(MdnsLab, ListenersLeaveTheUnicastAnswersToTheBrowse) {
  // The kernel hands a unicast datagram to one of the sockets bound to the same address and
  // port, picked by a hash of the sender's address. A listener bound like the browse's sockets
  // would thus take the answer now and then; several listeners and a sender address that
  // changes from run to run make that show up in most runs.
  std::mt19937 rng(std::random_device{}());
  const std::string sender =
      "10.213.7." + std::to_string(std::uniform_int_distribution(10, 250)(rng));
  ASSERT_EQ(RunProgram({"ip", "-n", nsA_, "addr", "add", sender + "/24", "dev", vethA_}), 0);
  StartResponderAt(sender, {"Kitchen"});
  ASSERT_TRUE(responders_[0]->WriteLine("announce"));
  ASSERT_EQ(responders_[0]->ReadLine(5s), "announced");
  auto heard = std::make_shared<Resolver::EntryChannel>(64);
  std::vector<std::unique_ptr<Listener>> listeners;
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(ListenInLab(heard));
    ASSERT_TRUE(listeners.back());
  }
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  // Just announced, the responder answers the first question by unicast only; had a listener
  // taken that answer, the browse would wait a second for the repeat.
  auto entries = NewChannel();
  const auto start = Clock::now();
  ASSERT_FALSE(resolver->Browse(start + 2s, "._soundtouch._tcp", ".local", entries));
  auto e = entries->ReceiveFor(3s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->addrIPv4, (std::vector<std::string>{sender}));
  EXPECT_LT(Clock::now() - start, 600ms);
  while (auto h = heard->ReceiveFor(100ms)) {
    ADD_FAILURE() << "a listener took an answer meant for the browse: " << ToString(*h);
  }
}

// A small response about the speakers' service, naming new instances: cheap to send, dear to
// take in once a browse holds as many names as it keeps (each response is checked against all).
std::vector<std::uint8_t> FloodPacket(std::uint32_t serial) {
  std::vector<std::uint8_t> p = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string service[] = {"_soundtouch", "_tcp", "local"};
  std::uint16_t answers = 0;
  while (p.size() < 200) {
    if (answers == 0) {
      for (const auto& label : service) {
        p.push_back(static_cast<std::uint8_t>(label.size()));
        p.insert(p.end(), label.begin(), label.end());
      }
      p.push_back(0);
    } else {
      p.insert(p.end(), {0xC0, 12});  // the service name, compressed
    }
    const std::string instance = "Flood" + std::to_string(serial) + "-" + std::to_string(answers);
    p.insert(p.end(), {0, 12, 0, 1, 0, 0, 0, 120});  // PTR, IN, TTL 120
    const auto rdLength = static_cast<std::uint16_t>(1 + instance.size() + 2);
    p.push_back(static_cast<std::uint8_t>(rdLength >> 8));
    p.push_back(static_cast<std::uint8_t>(rdLength & 0xff));
    p.push_back(static_cast<std::uint8_t>(instance.size()));
    p.insert(p.end(), instance.begin(), instance.end());
    p.insert(p.end(), {0xC0, 12});
    ++answers;
  }
  p[6] = static_cast<std::uint8_t>(answers >> 8);
  p[7] = static_cast<std::uint8_t>(answers & 0xff);
  return p;
}

// Senders in namespace A that multicast mDNS responses to the group as fast as they can, until
// destroyed.
class Flood {
 public:
  Flood(const std::string& ns, const char* from) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, ns, from, i](std::stop_token stop) {
        const std::string failure = InNamespace(ns, [&]() -> std::string {
          const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (fd < 0) {
            return "socket";
          }
          in_addr itf{};
          inet_pton(AF_INET, from, &itf);
          setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(5353);
          inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
          for (std::uint32_t serial = static_cast<std::uint32_t>(i) << 24; !stop.stop_requested();
               ++serial) {
            const auto packet = FloodPacket(serial);
            if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) > 0) {
              ++sent_;
            }
          }
          close(fd);
          return "";
        });
        if (!failure.empty()) {
          ADD_FAILURE() << "flood: " << failure;
        }
      });
    }
  }

  long Sent() const { return sent_; }

 private:
  std::atomic<long> sent_{0};
  std::vector<std::jthread> threads_;
};

TEST_F(MdnsLab, AWaitTakesAtMost64PacketsSoItsCallerLooksAtTheClockInBetween) {
  std::unique_ptr<internal::MulticastSockets> sockets;
  InLab([&]() -> std::string {
    auto [s, err] = internal::MulticastSockets::Open(ResolverOptions{{vethB_}, true, false},
                                                     internal::Bind::kWildcard);
    sockets = std::move(s);
    return err ? err.Text() : "";
  });
  ASSERT_TRUE(sockets);
  // 150 packets wait before anyone receives (a veth delivers as it sends).
  constexpr int kSent = 150;
  const std::string failure = [&] {
    std::string out;
    std::thread([&] {
      out = InNamespace(nsA_, [&]() -> std::string {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr itf{};
        inet_pton(AF_INET, kAddrA, &itf);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5353);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
        const auto packet = FloodPacket(0);
        for (int i = 0; i < kSent; ++i) {
          if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) < 0) {
            close(fd);
            return "sendto failed";
          }
        }
        close(fd);
        return "";
      });
    }).join();
    return out;
  }();
  ASSERT_EQ(failure, "");
  std::vector<std::uint8_t> buf;
  std::vector<int> perWait;
  int total = 0;
  while (total < kSent) {
    int taken = 0;
    sockets->Receive(3s, buf, [&](const std::vector<std::uint8_t>&) { ++taken; });
    if (taken == 0) {
      break;
    }
    perWait.push_back(taken);
    total += taken;
  }
  EXPECT_EQ(total, kSent);
  EXPECT_EQ(perWait, (std::vector<int>{64, 64, 22}));
}

TEST_F(MdnsLab, AFloodHoldsABrowseNeitherPastItsDeadlineNorPastAStop) {
  auto resolver = CreateInLab();
  ASSERT_TRUE(resolver);
  Flood flood(nsA_, kAddrA);
  auto entries = NewChannel();
  auto deadline = Clock::now() + 1500ms;
  const long sentBefore = flood.Sent();
  ASSERT_FALSE(resolver->Browse(deadline, "._soundtouch._tcp", ".local", entries));
  // Takes the flood's instances until the browse closes the channel.
  Received got = Drain(*entries, deadline);
  ASSERT_TRUE(got.closed);
  EXPECT_LT(got.closedAt, deadline + 1s);
  EXPECT_GT(flood.Sent() - sentBefore, 1000) << "no flood to speak of";

  // Ended by its owner in the middle of the flood, with nobody taking what it finds.
  auto again = NewChannel();
  ASSERT_FALSE(resolver->Browse(Clock::now() + 60s, "._soundtouch._tcp", ".local", again));
  const long sentAtStart = flood.Sent();
  while (flood.Sent() - sentAtStart < 2000) {
    std::this_thread::yield();
  }
  const auto start = Clock::now();
  resolver.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(again->Closed());
}

TEST_F(MdnsLab, AListenerHearsAnnouncementsAgainOnceItsInterfaceIsMadeAnew) {
  testsupport::LogCapture log;
  auto heard = std::make_shared<Resolver::EntryChannel>(64);
  auto listener = ListenInLab(heard);
  ASSERT_TRUE(listener);
  StartResponder({"Kitchen"});
  ASSERT_TRUE(heard->ReceiveFor(5s));

  // The interface goes away, and comes back as a new one under the same name: the groups
  // joined on the old one are gone with it.
  responders_.clear();
  ASSERT_NO_FATAL_FAILURE(RemoveLink());
  ASSERT_TRUE(log.WaitForPrefix(spdlog::level::warn, "Speaker announcements not heard any more"));
  EXPECT_TRUE(listener->Joined().empty());
  ASSERT_NO_FATAL_FAILURE(MakeLink());
  // The second time: the first was when it was made.
  ASSERT_TRUE(log.WaitForCount(
      spdlog::level::info, "Listening for speaker announcements on " + vethB_ + "/IPv4", 2, 15s))
      << log.Dump();
  EXPECT_EQ(listener->Joined(), (std::vector<std::string>{vethB_ + "/IPv4"})) << log.Dump();
  while (heard->ReceiveFor(0ms)) {
  }
  StartResponder({"Living Room"});
  auto e = heard->ReceiveFor(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->instance, "Living Room");
}

TEST_F(MdnsLab, AListenerMadeWhileItsInterfaceIsDownListensOnceItComesUp) {
  testsupport::LogCapture log;
  ASSERT_EQ(RunProgram({"ip", "-n", nsB_, "link", "set", vethB_, "down"}), 0);
  auto heard = std::make_shared<Resolver::EntryChannel>(64);
  auto listener = ListenInLab(heard);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(listener->Joined().empty());
  EXPECT_TRUE(log.WaitForPrefix(
      spdlog::level::warn,
      "Not listening for speaker announcements: no interface is up and supports multicast; "
      "trying again in 1 s"));
  ASSERT_EQ(RunProgram({"ip", "-n", nsB_, "link", "set", vethB_, "up"}), 0);
  ASSERT_EQ(RunProgram({"ip", "-n", nsB_, "route", "replace", "224.0.0.0/4", "dev", vethB_}), 0);
  ASSERT_TRUE(log.WaitFor(spdlog::level::info,
                          "Listening for speaker announcements on " + vethB_ + "/IPv4", 15s))
      << log.Dump();
  StartResponder({"Kitchen"});
  auto e = heard->ReceiveFor(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->instance, "Kitchen");
}

}  // namespace
}  // namespace vexo::mdns
