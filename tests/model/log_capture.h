// Captures what the process-wide logger writes during a test, as "<level> <text>" lines.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace vexo::testing {

class LogCapture {
 public:
  // Holds on to the current default logger so the destructor can put it back, which means nested
  // captures must end in reverse order.
  LogCapture() : old_(spdlog::default_logger()) {
    // The sink keeps a reference to out_, not a copy, so a copied LogCapture would not receive the
    // text.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", std::move(sink));
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { spdlog::set_default_logger(old_); }

  std::string Text() const { return out_.str(); }

 private:
  std::shared_ptr<spdlog::logger> old_;
  std::ostringstream out_;
};

}  // namespace vexo::testing
