// Captures what the code under test logs through the process-wide spdlog logger, so tests can
// assert on exact log lines. While a LogCapture lives, the default logger is replaced by one that
// records every line (at trace level and up); the previous logger comes back on destruction.
// Create it before, and destroy it after, every object whose threads log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace testsupport {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  // Texts of the lines at `level`, in order.
  std::vector<std::string> Texts(spdlog::level::level_enum level) const;
  // True when some line at `level` is exactly `text`.
  bool Has(spdlog::level::level_enum level, std::string_view text) const;
  // Number of lines at `level` that start with `prefix`.
  int CountStartingWith(spdlog::level::level_enum level, std::string_view prefix) const;
  // Waits until a line at `level` is exactly `text`; false after `timeout`.
  bool WaitFor(spdlog::level::level_enum level, std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a line at `level` starts with `prefix`; false after `timeout`.
  bool WaitForPrefix(spdlog::level::level_enum level, std::string_view prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `count` lines at `level` start with `prefix`; false after `timeout`.
  bool WaitForCount(spdlog::level::level_enum level, std::string_view prefix, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // All lines, one per row with the level name, for failure messages.
  std::string Dump() const;

  // Called by the sink.
  void Add(spdlog::level::level_enum level, std::string text);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<LogLine> lines_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testsupport
