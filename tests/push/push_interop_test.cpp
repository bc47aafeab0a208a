// The push client against a WebSocket server it shares no code with (tests/push/ws_server.py on
// Debian's python3-websockets): every length form, fragments, pings, a close with a code, and a
// message over the bound.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "push/push_service.h"
#include "tests/push/event_log.h"

namespace vexo::push {
namespace {

using namespace std::chrono_literals;
using namespace testkit;
using json = nlohmann::json;

// The server script as a child process, its standard output read line by line.
class PythonServer {
 public:
  PythonServer() {
    int out[2];
    if (pipe(out) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl("/usr/bin/python3", "python3", VEXO_WS_SERVER, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~PythonServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  // The next line, or nullopt when none came within `timeout` or the server ended.
  std::optional<std::string> Line(std::chrono::milliseconds timeout = kWait) {
    const auto until = Clock::now() + timeout;
    while (true) {
      if (const auto eol = buf_.find('\n'); eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 1);
        return line;
      }
      const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
        return std::nullopt;
      }
      char chunk[512];
      const ssize_t n = read(fd_, chunk, sizeof(chunk));
      if (n <= 0) {
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Whether the server said `wanted` (one JSON line), now or within `timeout`. Lines of two
  // connections may interleave (a closing one finishes after the next has begun), so any
  // line seen so far counts.
  bool Said(const json& wanted, std::chrono::milliseconds timeout = kWait) {
    const auto until = Clock::now() + timeout;
    while (std::find(said_.begin(), said_.end(), wanted) == said_.end()) {
      const auto line = Line(std::chrono::ceil<milliseconds>(until - Clock::now()));
      if (!line) {
        return false;
      }
      said_.push_back(json::parse(*line, nullptr, false));
    }
    return true;
  }
  std::string AllSaid() const { return json(said_).dump(); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  std::vector<json> said_;
};

json Connection(const std::string& scenario) {
  return {{"event", "connected"},
          {"scenario", scenario},
          {"protocol", "gabbo"},
          {"agent", "vexo-adapter/1.0"}};
}

// The same texts as the server's text(n).
std::string Text(std::size_t n) {
  std::string out = std::to_string(n) + ":";
  while (out.size() < n) {
    out += "abcdefghijklmnopqrstuvwxyz";
  }
  out.resize(n);
  return out;
}

TEST(PushInterop, TalksToAnIndependentWebSocketServer) {
  PythonServer server;
  const auto first = server.Line();
  ASSERT_TRUE(first && first->starts_with("port ")) << first.value_or("(no line)");
  const int port = std::stoi(first->substr(5));

  PushOptions o;
  o.initialBackoff = 50ms;
  o.pingInterval = 200ms;  // the server answers these too, or the connection would die
  o.deadAfter = 2s;
  PushService service(o);
  EventLog events;
  auto [conn, err] = service.Open({"SPK1", "127.0.0.1", port}, events.Sink());
  ASSERT_FALSE(err) << err.Text();

  // First connection: every message arrives whole and in order, then the server's close.
  EXPECT_TRUE(server.Said(Connection("messages"))) << server.AllSaid();
  auto closed = events.WaitFor(Down(DisconnectReason::kClosedByPeer));
  ASSERT_TRUE(closed) << events.Dump();
  EXPECT_EQ(events.At(*closed).event.detail, "speaker closed the connection (code 4001)");
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < *closed; ++i) {
    if (events.At(i).event.kind == Kind::kText) {
      texts.push_back(events.At(i).event.text);
    }
  }
  std::vector<std::string> expected;
  for (std::size_t n : {0, 1, 125, 126, 127, 65535, 65536}) {
    expected.push_back(Text(n));
  }
  expected.push_back("<fragmented message/>");
  expected.push_back("after the ping");
  ASSERT_EQ(texts.size(), expected.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(texts[i].size(), expected[i].size());
    EXPECT_TRUE(texts[i] == expected[i]);
  }
  EXPECT_TRUE(server.Said({{"event", "pong"}})) << server.AllSaid();
  // The client echoed the code.
  EXPECT_TRUE(server.Said({{"event", "closed"}, {"code", 4001}})) << server.AllSaid();

  // Second connection: a message over the bound is refused with 1009.
  EXPECT_TRUE(server.Said(Connection("oversize"))) << server.AllSaid();
  auto refused = events.WaitFor(Down(DisconnectReason::kProtocolError), *closed + 1);
  ASSERT_TRUE(refused) << events.Dump();
  EXPECT_EQ(events.At(*refused).event.detail, "message larger than 65536 bytes");
  EXPECT_TRUE(server.Said({{"event", "closed"}, {"code", 1009}})) << server.AllSaid();

  // And the client comes back after it.
  EXPECT_TRUE(server.Said(Connection("idle"))) << server.AllSaid();
  EXPECT_TRUE(events.WaitFor(Connected(), *refused));
}

}  // namespace
}  // namespace vexo::push
