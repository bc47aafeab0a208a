/*
 * Exercises the edge app's logging setup: level names, the JSON and coloured text layouts,
 * rotation by size, and the calls that log a line and end the process. SetupLog replaces spdlog's
 * process-wide default logger; the tests then log through spdlog and read the result back from a
 * temporary folder or from standard error. That logger is shared state, so the fixture puts the
 * earlier one back. Several tests read the file without a flush, so a line has to be in it when
 * the log call returns.
 */
#include "quonkit/edgeapp/log_setup.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

namespace quonkit::edgeapp {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  // The newline after the last line adds no entry: "a\nb\n" gives two, so the size is the number
  // of lines logged.
  for (std::string line; std::getline(ss, line);) {
    out.push_back(line);
  }
  return out;
}

// Each test gets its own folder and the process logger back afterwards.
class LogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    std::string tmpl = (fs::temp_directory_path() / "vexo-log-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real folder name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::shared_ptr<spdlog::logger> previous_;
};

// The whole name has to match: "warnings" or a leading space gives nullopt. "warn" and "warning"
// both mean Warn, so seven levels have eight accepted spellings.
TEST(ParseLogLevel, ReadsTheSevenNamesIgnoringLetterCase) {
  struct Case {
    int line;
    std::string name;
    std::optional<LogLevel> want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {__LINE__, "panic", LogLevel::Panic},
      {__LINE__, "FATAL", LogLevel::Fatal},
      {__LINE__, "Error", LogLevel::Error},
      {__LINE__, "warn", LogLevel::Warn},
      {__LINE__, "WARNING", LogLevel::Warn},
      {__LINE__, "info", LogLevel::Info},
      {__LINE__, "DeBuG", LogLevel::Debug},
      {__LINE__, "trace", LogLevel::Trace},
      {__LINE__, "loud", std::nullopt},
      {__LINE__, "", std::nullopt},
      {__LINE__, "warnings", std::nullopt},
      {__LINE__, " info", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseLogLevel(c.name), c.want);
  }
  EXPECT_EQ(LogLevelName(LogLevel::Warn), "warning");
  EXPECT_EQ(LogLevelName(LogLevel::Panic), "panic");
}

// Here an unknown or empty name is no failure but selects debug. Fatal and Panic both become
// critical, since spdlog has no higher level for messages.
TEST_F(LogSetupTest, LevelNameSetsTheLoggerLevelAndUnknownNamesMeanDebug) {
  struct Case {
    int line;
    std::string name;
    spdlog::level::level_enum want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {__LINE__, "WARNING", spdlog::level::warn},
      {__LINE__, "loud", spdlog::level::debug},
      {__LINE__, "", spdlog::level::debug},
      {__LINE__, "fatal", spdlog::level::critical},
      {__LINE__, "Panic", spdlog::level::critical},
      {__LINE__, "error", spdlog::level::err},
      {__LINE__, "trace", spdlog::level::trace},
      {__LINE__, "info", spdlog::level::info},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SetupLog("", c.name, "text");
    EXPECT_EQ(spdlog::default_logger()->level(), c.want);
  }
}

// SetLogLevel answers an unknown name with false and leaves the level alone, while SetupLog falls
// back to debug for the same name.
TEST_F(LogSetupTest, SetLogLevelChangesOnlyTheLevelAndOnlyForLevelNames) {
  const fs::path file = dir_ / "vexo.log";
  SetupLog(file.string(), "info", "json");
  EXPECT_TRUE(SetLogLevel("DEBUG"));
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::debug);
  EXPECT_FALSE(SetLogLevel("loud"));
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::debug);
  // The setup level was info, so this line reaches the file only if the change applies to the
  // installed logger, and its layout shows that the format was kept.
  spdlog::debug("still json");
  EXPECT_THAT(ReadAll(file), ::testing::StartsWith(R"({"level":"debug","msg":"still json",)"));
}

TEST_F(LogSetupTest, JsonLinesCarryLevelEscapedMessageAndTime) {
  const fs::path file = dir_ / "vexo.log";
  SetupLog(file.string(), "trace", "json");
  // The message ends in a newline. It must be escaped like the quotes, or one record would spread
  // over two lines and the count below would be three.
  spdlog::warn("a <b> & \"c\"\n");
  spdlog::trace("t");
  const auto lines = Lines(ReadAll(file));
  ASSERT_EQ(lines.size(), 2u);
  const std::regex shape(R"(\{"level":"warning","msg":"a \\u003cb\\u003e \\u0026 \\"c\\"\\n",)"
                         R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,2}[1-9])?"\})");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_FALSE(nlohmann::json::parse(lines[1], nullptr, false).is_discarded()) << lines[1];
  EXPECT_THAT(lines[1], ::testing::StartsWith(R"({"level":"trace","msg":"t",)"));
}

TEST_F(LogSetupTest, TimeFractionDropsTrailingZerosAndThePointWhenZero) {
  struct Case {
    int line;
    int ms;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {__LINE__, 0, "2021-03-04 10:11:12"},
      {__LINE__, 500, "2021-03-04 10:11:12.5"},
      {__LINE__, 120, "2021-03-04 10:11:12.12"},
      {__LINE__, 123, "2021-03-04 10:11:12.123"},
      {__LINE__, 7, "2021-03-04 10:11:12.007"},
      {__LINE__, 100, "2021-03-04 10:11:12.1"},
  };
  // clang-format on
  std::tm local{};
  local.tm_year = 2021 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 10;
  local.tm_min = 11;
  local.tm_sec = 12;
  // -1 lets mktime work out daylight saving itself. The expected stamps are local times, so
  // building the instant from local fields makes them hold in the zone the test runs in.
  local.tm_isdst = -1;
  const auto second = std::chrono::system_clock::from_time_t(std::mktime(&local));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path file = dir_ / ("t" + std::to_string(n++) + ".log");
    SetupLog(file.string(), "info", "json");
    // spdlog::info would stamp the current time, so the message is built by hand and given to the
    // sink directly.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info, "x");
    // The 999 microseconds show that the fraction is cut, not rounded: 123.999 ms gives .123, and
    // 0.999 ms gives no fraction.
    msg.time = second + std::chrono::milliseconds(c.ms) + std::chrono::microseconds(999);
    spdlog::default_logger()->sinks().front()->log(msg);
    // The direct sink call goes past the logger and its flush level, so the line is flushed here
    // before it is read.
    spdlog::default_logger()->flush();
    EXPECT_EQ(ReadAll(file), R"({"level":"info","msg":"x","time":")" + c.want + "\"}\n");
  }
}

// The format name is compared with its letter case, so "JSON" selects text as well. Unlike the
// JSON layout, the stamp has a T between date and time.
TEST_F(LogSetupTest, AnyOtherFormatGivesColouredTextWithTheFullTimeStamp) {
  struct Case {
    int line;
    std::string format;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {__LINE__, "text"},
      {__LINE__, "JSON"},
      {__LINE__, ""},
  };
  // clang-format on
  const std::regex shape(
      "\x1b\\[33mWARN\x1b\\[0m\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{0,2}[1-9])?\\] "
      "careful");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path file = dir_ / ("t" + std::to_string(n++) + ".log");
    SetupLog(file.string(), "info", c.format);
    spdlog::warn("careful");
    spdlog::debug("hidden at info");
    const auto lines = Lines(ReadAll(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  }
}

TEST_F(LogSetupTest, EmptyPathLogsToStandardError) {
  ::testing::internal::CaptureStderr();
  SetupLog("", "info", "json");
  spdlog::info("to stderr");
  spdlog::default_logger()->flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr(R"({"level":"info","msg":"to stderr","time":")"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Rotated file names: vexo-2026-12-15T16-40-00.123.log, the time in UTC.
std::vector<std::string> Backups(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // The time in the names has a fixed width, so text order is age order, oldest first. '-' sorts
  // before '.', which puts vexo.log after its backups.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LogSetupTest, RotatesBySizeKeepingTheTwoNewestFilesNamedWithTheUtcTime) {
  const fs::path file = dir_ / "vexo.log";
  const std::time_t before = std::time(nullptr);
  // A record is 164 to 168 bytes long, so five or six fit into 1000 bytes and forty records need
  // at least seven files, of which three remain.
  SetupLog(file.string(), "info", "json", LogRotation{1000, 2});
  for (int i = 0; i < 40; ++i) {
    spdlog::info("line {:03} {}", i, std::string(100, 'x'));
  }
  const std::time_t after = std::time(nullptr);

  auto names = Backups(dir_);
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[2], "vexo.log");
  const std::regex backupName(R"(vexo-(\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)\.\d{3}\.log)");
  std::vector<std::string> kept;
  for (int i = 0; i < 2; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[i], m, backupName)) << names[i];
    std::tm utc{};
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC; mktime would take them as local time and miss the window in
    // other zones.
    const std::time_t stamp = timegm(&utc);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after + 1);  // names are moved on by a millisecond on a clash
    EXPECT_LE(fs::file_size(dir_ / names[i]), 1000u);
    for (auto& l : Lines(ReadAll(dir_ / names[i]))) {
      kept.push_back(l);
    }
  }
  EXPECT_LE(fs::file_size(file), 1000u);
  for (auto& l : Lines(ReadAll(file))) {
    kept.push_back(l);
  }
  // The kept files hold the newest lines without a gap, ending with the last one.
  ASSERT_GE(kept.size(), 3u);
  const int first = std::stoi(kept.front().substr(kept.front().find("line ") + 5, 3));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_THAT(kept[i], ::testing::HasSubstr("line " + fmt::format("{:03}", first + i)));
  }
  EXPECT_THAT(kept.back(), ::testing::HasSubstr("line 039"));
}

TEST_F(LogSetupTest, DefaultRotationStartsANewFileAfterFiveMegabytes) {
  const fs::path file = dir_ / "logs" / "vexo.log";
  SetupLog(file.string(), "info", "text");
  const std::string chunk(10 * 1024, 'y');
  std::size_t written = 0;
  // The 40 bytes allow for level, time and newline. At 10280 bytes a line, 510 lines fit into
  // 5242880 bytes and the loop writes 513, so there is one rotation and a few lines go to the new
  // file.
  while (written <= 5 * 1024 * 1024 + 20 * 1024) {
    spdlog::info(chunk);
    written += chunk.size() + 40;
  }
  const auto names = Backups(dir_ / "logs");
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_LE(fs::file_size(dir_ / "logs" / names[0]), 5u * 1024 * 1024);
  EXPECT_GT(fs::file_size(dir_ / "logs" / names[0]), 5u * 1024 * 1024 - 11 * 1024);
  EXPECT_LT(fs::file_size(file), 100u * 1024);
}

TEST_F(LogSetupTest, AppendsToAnExistingLogFile) {
  const fs::path file = dir_ / "vexo.log";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // SetupLog opens it.
  std::ofstream(file) << "earlier\n";
  SetupLog(file.string(), "info", "json");
  spdlog::info("later");
  const auto lines = Lines(ReadAll(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
}

// EXPECT_EXIT runs its block in a child process, so SetupLog there does not touch this process's
// logger, and the pattern is matched against the child's standard error.
TEST(LogFatalDeathTest, WritesTheLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetupLog("", "info", "text");
        LogFatal("Failed to browse: boom");
      },
      ::testing::ExitedWithCode(1), "FATA.*Failed to browse: boom");
  EXPECT_EXIT(
      {
        SetupLog("", "error", "json");
        LogPanic("gone");
      },
      ::testing::ExitedWithCode(1), R"("msg":"gone")");
}

}  // namespace
}  // namespace quonkit::edgeapp
