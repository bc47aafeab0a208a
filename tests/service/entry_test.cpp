// The entry point as seen from outside: the built executable is started in a prepared work
// folder and its exit status, output and files are checked.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/utils/temp_dir.h"

namespace vexo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using vexo::testing::ReadText;
using vexo::testing::TempDir;
using vexo::testing::WriteText;

constexpr int kStillRunning = -1;
constexpr int kNoNamespace = 126;

struct Outcome {
  int status = 0;  // exit status, or kStillRunning when it was stopped
  std::string out;
  std::string err;
};

// Runs the adapter in `cwd` with `args` until it ends, or until `runningText` shows on its
// standard error (then it is killed: it got past start-up and runs for good), at most 20 s.
// Output goes through files so that nothing blocks on a full pipe. The adapter runs in a network
// namespace of its own: once past start-up it browses and connects, and that must not reach the
// machine's network.
Outcome RunAdapter(const std::string& cwd, const std::vector<std::string>& args,
                   const std::string& runningText = "") {
  TempDir io;
  const std::string outPath = io / "stdout";
  const std::string errPath = io / "stderr";
  std::vector<std::string> argv = {VEXO_ADAPTER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      ::_exit(kNoNamespace);
    }
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  Outcome o;
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return o;
  }
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pidFd >= 0 && !ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pidFd, POLLIN, 0};
    // Wakes at once when the process ends; otherwise looks at its output now and then.
    ended = ::poll(&p, 1, 20) == 1;
    if (!ended && !runningText.empty() &&
        ReadText(errPath).find(runningText) != std::string::npos) {
      break;
    }
  }
  if (pidFd >= 0) {
    ::close(pidFd);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : kStillRunning;
  o.out = ReadText(outPath);
  o.err = ReadText(errPath);
  EXPECT_NE(o.status, kNoNamespace) << "cannot make a network namespace";
  EXPECT_NE(o.status, 127) << "cannot start " VEXO_ADAPTER_PATH;
  return o;
}

// A work folder with the shipped defaults and an empty data folder.
struct WorkDir {
  WorkDir() {
    fs::create_directory(dir / "data");
    fs::create_directory(dir / "defaults");
    fs::copy_file(VEXO_DEFAULTS_DIR "/config.json", dir / "defaults/config.json");
    fs::copy_file(VEXO_DEFAULTS_DIR "/state.xml", dir / "defaults/state.xml");
  }
  TempDir dir;
};

// The first line the running service logs once its log is set up.
constexpr char kStarted[] = "--------------Starting vexo----------------";

// The start-up got past loading both files: the process either ended without the abort status
// or was stopped once the service had started.
void ExpectLoaded(const Outcome& o) {
  EXPECT_NE(o.status, 2) << o.out << o.err;
  if (o.status == kStillRunning) {
    EXPECT_THAT(o.err, HasSubstr(kStarted));
  }
  EXPECT_THAT(o.err, Not(HasSubstr("Can't load")));
  EXPECT_THAT(o.err, Not(HasSubstr("Can't copy")));
}

TEST(Entry, UsesTheCurrentFolderWithoutDashC) {
  WorkDir w;
  WriteText(w.dir / "data/config.json", R"({"scan_sec":"30"})");
  WriteText(w.dir / "data/state.xml", "<States/>");
  const Outcome o = RunAdapter(w.dir.Path(), {}, kStarted);
  ExpectLoaded(o);
  EXPECT_EQ(o.out, "") << "no work folder line";
  EXPECT_THAT(o.err, Not(HasSubstr("doesn't exist")));
  EXPECT_EQ(ReadText(w.dir / "data/config.json"), R"({"scan_sec":"30"})");
}

TEST(Entry, CopiesMissingFilesFromTheDefaultsAndLoadsThem) {
  WorkDir w;
  const Outcome o = RunAdapter(w.dir.Path(), {"-c", w.dir.Path()}, kStarted);
  ExpectLoaded(o);
  EXPECT_EQ(o.out.rfind("Work dir  " + w.dir.Path() + "\n", 0), 0u) << o.out;
  // Logged as text at info level on standard error before the log is set up.
  EXPECT_THAT(o.err, HasSubstr("[info] Config file doesn't exist.Loading default config\n"));
  EXPECT_THAT(o.err, HasSubstr("[info] State file doesn't exist.Loading default state\n"));
  EXPECT_LT(o.err.find("Config file doesn't"), o.err.find("State file doesn't"));
  EXPECT_EQ(ReadText(w.dir / "data/config.json"), ReadText(VEXO_DEFAULTS_DIR "/config.json"));
  EXPECT_EQ(ReadText(w.dir / "data/state.xml"), ReadText(VEXO_DEFAULTS_DIR "/state.xml"));
  EXPECT_EQ(vexo::testing::ModeOf(w.dir / "data/config.json"), 0600);
}

TEST(Entry, PrintsTheWorkFolderWheneverDashCNamesOne) {
  WorkDir w;
  const Outcome dot = RunAdapter(w.dir.Path(), {"-c", "./"}, kStarted);
  ExpectLoaded(dot);
  EXPECT_EQ(dot.out.rfind("Work dir  ./\n", 0), 0u) << dot.out;

  const Outcome empty = RunAdapter(w.dir.Path(), {"-c", ""}, kStarted);
  ExpectLoaded(empty);
  EXPECT_EQ(empty.out, "");
}

TEST(Entry, IgnoresArgumentsAfterTheOptions) {
  WorkDir w;
  const Outcome o = RunAdapter(w.dir.Path(), {"-c", w.dir.Path(), "extra", "-x"}, kStarted);
  ExpectLoaded(o);
  EXPECT_EQ(o.out.rfind("Work dir  " + w.dir.Path() + "\n", 0), 0u) << o.out;
}

TEST(Entry, RejectsAMalformedCommandLineBeforeTouchingAnyFile) {
  struct Case {
    int line;
    std::vector<std::string> args;
    const char* complaint;
  };
  const Case cases[] = {
      {__LINE__, {"-x"}, "-x"},         {__LINE__, {"-h"}, "-h"},
      {__LINE__, {"-c"}, "-c"},         {__LINE__, {"-c", ".", "-v"}, "-v"},
      {__LINE__, {"--work", "."}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WorkDir w;
    const Outcome o = RunAdapter(w.dir.Path(), c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr(c.complaint));
    EXPECT_THAT(o.err, HasSubstr("-c string"));
    EXPECT_THAT(o.err, HasSubstr("Work dir"));
    EXPECT_TRUE(fs::is_empty(w.dir / "data"));
  }
}

TEST(Entry, AbortsWhenTheDataFolderIsMissing) {
  WorkDir w;
  fs::remove(w.dir / "data");
  const Outcome o = RunAdapter(w.dir.Path(), {"-c", w.dir.Path()});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "Work dir  " + w.dir.Path() + "\nopen " + (w.dir / "data/config.json") +
                       ": no such file or directory");
  EXPECT_THAT(o.err, HasSubstr("Config file doesn't exist.Loading default config\n"));
  EXPECT_THAT(o.err, EndsWith("\nCan't copy config file.\n"));
  EXPECT_FALSE(fs::exists(w.dir / "data"));
}

TEST(Entry, AbortsWhenTheDefaultStateIsNotARegularFile) {
  WorkDir w;
  WriteText(w.dir / "data/config.json", "{}");
  fs::remove(w.dir / "defaults/state.xml");
  fs::create_directory(w.dir / "defaults/state.xml");
  const Outcome o = RunAdapter(w.dir.Path(), {"-c", w.dir.Path()});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.out, EndsWith("\n" + (w.dir / "defaults/state.xml") + " is not a regular file"));
  EXPECT_THAT(o.err, EndsWith("\nCan't copy state file.\n"));
}

TEST(Entry, AbortsWhenAFileDoesNotDecode) {
  struct Case {
    int line;
    const char* config;
    const char* state;
    const char* errorStart;
    const char* abort;
  };
  const Case cases[] = {
      {__LINE__, R"({"scan_sec":)", "<States/>", "json: ", "Can't load config file.\n"},
      {__LINE__, R"({"scan_sec":30})", "<States/>", "json: cannot unmarshal number",
       "Can't load config file.\n"},
      {__LINE__, "{}", "<States>", "xml: ", "Can't load state file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WorkDir w;
    WriteText(w.dir / "data/config.json", c.config);
    WriteText(w.dir / "data/state.xml", c.state);
    const Outcome o = RunAdapter(w.dir.Path(), {"-c", w.dir.Path()});
    EXPECT_EQ(o.status, 2);
    const std::string workLine = "Work dir  " + w.dir.Path() + "\n";
    ASSERT_EQ(o.out.rfind(workLine + c.errorStart, 0), 0u) << o.out;
    EXPECT_EQ(o.out.find('\n', workLine.size()), std::string::npos) << "no line end";
    // Nothing goes through the logger: the reason is the only line.
    EXPECT_EQ(o.err, c.abort);
  }
}

TEST(Entry, CopiesTheStateBeforeFailingOnTheConfig) {
  WorkDir w;
  WriteText(w.dir / "data/config.json", "not json");
  const Outcome o = RunAdapter(w.dir.Path(), {"-c", w.dir.Path()});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, EndsWith("[info] State file doesn't exist.Loading default state\n"
                              "Can't load config file.\n"));
  EXPECT_TRUE(fs::exists(w.dir / "data/state.xml"));
}

}  // namespace
}  // namespace vexo::service
