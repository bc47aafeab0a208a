/*
 * Builds the process-wide spdlog logger from a sink, a formatter and a level threshold. SetupLog
 * picks standard error or a rotating file, gives the sink a JSON or text pattern, and installs the
 * result as the default logger. The custom flag classes supply the parts of a line that the
 * patterns need beyond spdlog's own flags. Level names pass through ParseLogLevel and ToSpdlog,
 * both at set-up and in SetLogLevel, which changes only the logger installed at that moment. The
 * fatal functions write through the same logger before ending the process.
 */
#include "quonkit/edgeapp/log_setup.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "quonkit/edgeapp/internal/rotating_file_sink.h"
#include "quonkit/json_writer.h"

namespace quonkit::edgeapp {
namespace {

// Indexed by the numeric value of LogLevel in both directions: ParseLogLevel casts an index to the
// enum and LogLevelName casts back. The order here has to follow the enum's numbering from 0.
constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

spdlog::level::level_enum ToSpdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Panic:
    // spdlog has no severity above critical, so both levels share it and can't be told apart in
    // the output.
    case LogLevel::Fatal:
      return spdlog::level::critical;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Trace:
      return spdlog::level::trace;
  }
  // Reached only by a value that no case names; it counts as debug.
  return spdlog::level::debug;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, independent of the locale: "INFO" equals "info", while bytes outside
    // ASCII must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

void Append(spdlog::memory_buf_t& dest, std::string_view s) {
  dest.append(s.data(), s.data() + s.size());
}

// %* : the fraction of the second, up to three digits without trailing zeros, with its point;
// nothing at all when the fraction is zero.
class FractionFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() %
        1000;
    // Besides a whole second this catches a negative remainder, from a time before the epoch,
    // which would not give valid digits below.
    if (ms <= 0) {
      return;
    }
    // 120 ms becomes ".120" and is cut to ".12"; 5 ms stays ".005".
    std::array<char, 4> digits{'.', static_cast<char>('0' + ms / 100),
                               static_cast<char>('0' + ms / 10 % 10),
                               static_cast<char>('0' + ms % 10)};
    std::size_t len = digits.size();
    // At least one digit is not '0' here, so the loop stops before it reaches the point.
    while (digits[len - 1] == '0') {
      --len;
    }
    Append(dest, std::string_view(digits.data(), len));
  }
  // spdlog clones the custom flags when it copies a formatter. The flags here hold no state, so a
  // fresh object is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<FractionFlag>();
  }
};

// %& : the message as a JSON string, quotes included, with the bus's escaping rules.
class JsonMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    JsonWriter w;
    w.String(std::string_view(msg.payload.data(), msg.payload.size()));
    Append(dest, w.Take());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<JsonMessageFlag>();
  }
};

// %~ : the level's name; critical lines are the fatal ones.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    Append(dest, Name(msg.level));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
  // The names also appear in kLevelNames, so ParseLogLevel can read them back. A Panic line comes
  // out as "fatal", because ToSpdlog has merged the two.
  static std::string_view Name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "trace";
      case spdlog::level::debug:
        return "debug";
      case spdlog::level::info:
        return "info";
      case spdlog::level::warn:
        return "warning";
      case spdlog::level::err:
        return "error";
      default:
        return "fatal";
    }
  }
};

// %? : the level as four capitals in its colour. The codes are written whatever the output is,
// so that a log file read with a pager shows the same colours as the terminal.
class ColouredLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Each text ends with the reset sequence, so the colour covers the level and not the rest of
    // the line.
    switch (msg.level) {
      case spdlog::level::trace:
        Append(dest, "\x1b[37mTRAC\x1b[0m");
        break;
      case spdlog::level::debug:
        Append(dest, "\x1b[37mDEBU\x1b[0m");
        break;
      case spdlog::level::info:
        Append(dest, "\x1b[36mINFO\x1b[0m");
        break;
      case spdlog::level::warn:
        Append(dest, "\x1b[33mWARN\x1b[0m");
        break;
      case spdlog::level::err:
        Append(dest, "\x1b[31mERRO\x1b[0m");
        break;
      default:
        Append(dest, "\x1b[31mFATA\x1b[0m");
        break;
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ColouredLevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> MakeFormatter(const std::string& format) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flags must be registered before set_pattern, which compiles the pattern and looks them up.
  // Times are local, the formatter's default, whereas rotated files are named in UTC.
  formatter->add_flag<FractionFlag>('*');
  formatter->add_flag<JsonMessageFlag>('&');
  formatter->add_flag<LevelNameFlag>('~');
  formatter->add_flag<ColouredLevelFlag>('?');
  if (format == "json") {
    // %& stands without quotes because the flag writes its own. %* follows %S directly, so a whole
    // second leaves no stray point: "15:04:05", but "15:04:05.12" with 120 ms.
    formatter->set_pattern(R"({"level":"%~","msg":%&,"time":"%Y-%m-%d %H:%M:%S%*"})");
  } else {
    formatter->set_pattern("%?[%Y-%m-%dT%H:%M:%S%*] %v");
  }
  return formatter;
}

[[noreturn]] void Die(std::string_view msg) {
  // The highest threshold ToSpdlog can give is critical, so no configured level suppresses this
  // line.
  spdlog::critical(msg);
  spdlog::default_logger()->flush();
  // _Exit need not flush stdio buffers, so whatever is still held in open output streams is
  // written out here.
  std::fflush(nullptr);
  // Other threads keep running; leave without running static destructors under them.
  std::_Exit(1);
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  // The table holds only "warning"; this adds the short form.
  if (EqualFold(name, "warn")) {
    return LogLevel::Warn;
  }
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (EqualFold(name, kLevelNames[i])) {
      return static_cast<LogLevel>(i);
    }
  }
  return std::nullopt;
}

std::string_view LogLevelName(LogLevel level) {
  // There is no range check: the level must be one of the seven that the table covers.
  return kLevelNames[static_cast<std::size_t>(level)];
}

void SetupLog(const std::string& filePath, const std::string& levelName, const std::string& format,
              LogRotation rotation) {
  spdlog::sink_ptr sink;
  if (filePath.empty()) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    // The rotation limits matter only here; logging to standard error ignores them.
    sink = std::make_shared<internal::RotatingFileSink>(filePath, rotation.maxBytes,
                                                        rotation.maxBackups);
  }
  // Has to happen before the sink pointer is moved into the logger below.
  sink->set_formatter(MakeFormatter(format));
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  // An unknown level name falls back to debug here, whereas SetLogLevel refuses it and leaves the
  // threshold alone.
  logger->set_level(ToSpdlog(ParseLogLevel(levelName).value_or(LogLevel::Debug)));
  // Every line reaches the file at once, as an unbuffered writer would do it.
  logger->flush_on(spdlog::level::trace);
  // A later call replaces the whole logger: sink, format and level.
  spdlog::set_default_logger(std::move(logger));
}

void SetupStartupLog() {
  SetupLog("", "info", "text");
}

bool SetLogLevel(std::string_view levelName) {
  auto level = ParseLogLevel(levelName);
  if (!level) {
    return false;
  }
  // spdlog keeps the threshold in an atomic, so it can change while other threads are logging.
  spdlog::default_logger()->set_level(ToSpdlog(*level));
  return true;
}

void LogFatal(std::string_view msg) {
  Die(msg);
}

// Ends just as LogFatal does, with a critical line and exit status 1; no stack is unwound.
void LogPanic(std::string_view msg) {
  Die(msg);
}

}  // namespace quonkit::edgeapp
