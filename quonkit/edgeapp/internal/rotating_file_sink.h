// A log file that is rotated by size: when a line would take the file past its limit, the file
// is renamed with the UTC time in its name (vexo.log -> vexo-2026-12-15T16-40-00.123.log) and a
// new one started; only the newest rotated files are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace quonkit::edgeapp::internal {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The file is opened (created with its folders, or appended to) at the first line.
  RotatingFileSink(std::filesystem::path path, std::size_t maxBytes, std::size_t maxBackups);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void OpenIfClosed();
  void Rotate();
  void RemoveOldBackups();

  const std::filesystem::path path_;
  const std::size_t maxBytes_;
  const std::size_t maxBackups_;
  spdlog::details::file_helper file_;
  bool open_ = false;
  std::size_t size_ = 0;
  std::chrono::sys_time<std::chrono::milliseconds> lastRotation_{};
};

}  // namespace quonkit::edgeapp::internal
