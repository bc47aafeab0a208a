// The push client against a WebSocket server it shares no code with (tests/push/ws_server.py on
// Debian's python3-websockets): every length form, fragments, pings, a close with a code, and a
// message over the bound.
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

  // The next line as JSON; an empty object when there was none.
  json Said() {
    const auto line = Line();
    if (!line) {
      return json::object();
    }
    return json::parse(*line, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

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
  json said = server.Said();
  EXPECT_EQ(said.value("scenario", ""), "messages") << said;
  EXPECT_EQ(said.value("protocol", ""), "gabbo") << said;
  EXPECT_EQ(said.value("agent", ""), "vexo-adapter/1.0") << said;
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
  EXPECT_EQ(server.Said(), (json{{"event", "pong"}}));
  // The client echoed the code.
  EXPECT_EQ(server.Said(), (json{{"event", "closed"}, {"code", 4001}}));

  // Second connection: a message over the bound is refused with 1009.
  said = server.Said();
  EXPECT_EQ(said.value("scenario", ""), "oversize") << said;
  auto refused = events.WaitFor(Down(DisconnectReason::kProtocolError), *closed + 1);
  ASSERT_TRUE(refused) << events.Dump();
  EXPECT_EQ(events.At(*refused).event.detail, "message larger than 65536 bytes");
  EXPECT_EQ(server.Said(), (json{{"event", "closed"}, {"code", 1009}}));

  // And the client comes back after it.
  said = server.Said();
  EXPECT_EQ(said.value("scenario", ""), "idle") << said;
  EXPECT_TRUE(events.WaitFor(Connected(), *refused));
}

}  // namespace
}  // namespace vexo::push
