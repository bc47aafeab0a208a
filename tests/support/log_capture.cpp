/*
 * Records log lines by installing a spdlog logger whose sink passes each message to
 * LogCapture::Add. Logging threads append under the mutex and wake the waiters, while test threads
 * query or wait on the same list. Lines are never removed, so the waits also see what was logged
 * before they began.
 */
#include "tests/support/log_capture.h"

#include <mutex>
#include <sstream>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace testsupport {
namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Keeps only a reference, so the capture must outlive any use of the sink.
  explicit CaptureSink(LogCapture& capture) : capture_(capture) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view into a buffer that spdlog owns during the call, so the text is copied
    // out.
    capture_.Add(msg.level, std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  LogCapture& capture_;
};

}  // namespace

// The old logger is saved in the initializer, before the body replaces it.
LogCapture::LogCapture() : previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<CaptureSink>(*this));
  // A new spdlog logger starts at info level, which would drop debug and trace lines.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

LogCapture::~LogCapture() {
  spdlog::set_default_logger(previous_);
}

void LogCapture::Add(spdlog::level::level_enum level, std::string text) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(text)});
  }
  added_.notify_all();
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Texts(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  // Lines returns a copy, so the loop runs without holding the lock.
  for (const auto& l : Lines()) {
    if (l.level == level) {
      out.push_back(l.text);
    }
  }
  return out;
}

bool LogCapture::Has(spdlog::level::level_enum level, std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.level == level && l.text == text) {
      return true;
    }
  }
  return false;
}

int LogCapture::CountStartingWith(spdlog::level::level_enum level, std::string_view prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) {
    if (l.level == level && std::string_view(l.text).starts_with(prefix)) {
      ++n;
    }
  }
  return n;
}

bool LogCapture::WaitFor(spdlog::level::level_enum level, std::string_view text,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is checked before the first sleep, so a line already recorded returns at once.
  return added_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.level == level && l.text == text) {
        return true;
      }
    }
    return false;
  });
}

bool LogCapture::WaitForPrefix(spdlog::level::level_enum level, std::string_view prefix,
                               std::chrono::milliseconds timeout) const {
  return WaitForCount(level, prefix, 1, timeout);
}

bool LogCapture::WaitForCount(spdlog::level::level_enum level, std::string_view prefix, int count,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return added_.wait_for(lock, timeout, [&] {
    // Counting starts again from zero on each wake-up, as the whole list is scanned each time.
    int seen = 0;
    for (const auto& l : lines_) {
      seen += l.level == level && std::string_view(l.text).starts_with(prefix);
    }
    return seen >= count;
  });
}

std::string LogCapture::Dump() const {
  std::ostringstream out;
  for (const auto& l : Lines()) {
    out << spdlog::level::to_string_view(l.level).data() << ": " << l.text << "\n";
  }
  return out.str();
}

}  // namespace testsupport
