// The process-wide log: destination (standard error or a size-rotating file), level and line
// format (coloured text or JSON), set once from the configuration; the level can be changed
// later. Fatal and panic lines end the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quonkit::edgeapp {

// The seven levels by number. Panic and fatal both log as spdlog's critical level.
enum class LogLevel { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warn" or "warning", "info", "debug", "trace", letter case
// ignored; nothing for any other text.
std::optional<LogLevel> ParseLogLevel(std::string_view name);
// The name as log lines write it: "panic", "fatal", "error", "warning", "info", "debug",
// "trace".
std::string_view LogLevelName(LogLevel level);

// When a log file is rotated, and how many rotated files are kept.
struct LogRotation {
  std::size_t maxBytes = 5 * 1024 * 1024;
  std::size_t maxBackups = 2;
};

// Replaces the process logger. `format` exactly "json" gives JSON lines, anything else coloured
// text lines; an unknown level name means debug; an empty `filePath` logs to standard error.
// Never fails: a file that cannot be written is reported on standard error by the writer.
// Call it before other threads log (the logger is swapped without a lock).
void SetupLog(const std::string& filePath, const std::string& levelName, const std::string& format,
              LogRotation rotation = {});

// The logger used until SetupLog: text lines at info level on standard error.
void SetupStartupLog();

// Changes only the level of the process logger, when `levelName` is a level name; returns
// false and changes nothing otherwise. Safe while other threads log.
bool SetLogLevel(std::string_view levelName);

// Write a fatal (panic) line, flush the log and end the process with exit status 1.
[[noreturn]] void LogFatal(std::string_view msg);
[[noreturn]] void LogPanic(std::string_view msg);

}  // namespace quonkit::edgeapp
