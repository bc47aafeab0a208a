/*
 * Appends formatted log lines to one file and renames it aside when it gets too big. Each line
 * passes through sink_it_, which opens the file if needed, rotates it if the line would not fit,
 * then writes and counts the line. Rotation names the backup by its time, and the clean-up relies
 * on those names sorting by age. open_ and size_ mirror the file and must change together with it.
 * No method here locks: spdlog's base_sink holds its mutex while it calls sink_it_ and flush_.
 */
#include "quonkit/edgeapp/internal/rotating_file_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/fmt/fmt.h>

namespace quonkit::edgeapp::internal {
namespace {

// "2006-01-02T15-04-05.000": sorts like the time it stands for.
constexpr std::string_view kStampShape = "dddd-dd-ddTdd-dd-dd.ddd";

// time_t holds whole seconds, so the milliseconds are taken from the full count. Zero padding
// keeps text order equal to time order: 1.5 seconds after the epoch gives
// "1970-01-01T00-00-01.500".
std::string UtcStamp(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Tests the form only: a 'd' in the shape accepts any digit, other characters must match exactly,
// and no calendar check is made.
bool IsStamp(std::string_view s) {
  if (s.size() != kStampShape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampShape[i] == 'd' ? !digit : s[i] != kStampShape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t maxBytes,
                                   std::size_t maxBackups)
    : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups) {}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // Failures stay here: the program keeps running without its log file, as it would with a full
  // disk, and says so on standard error.
  try {
    OpenIfClosed();
    // With a limit of 100 and 90 bytes in the file, a 10-byte line still fits and an 11-byte one
    // rotates first. An empty file is not rotated, so a line longer than the limit is written
    // whole.
    if (size_ > 0 && size_ + line.size() > maxBytes_) {
      Rotate();
    }
    file_.write(line);
    size_ += line.size();
  } catch (const spdlog::spdlog_ex& e) {
    // Makes the next line try to open the file again and read its size afresh.
    open_ = false;
    std::fprintf(stderr, "Failed to write to log, %s\n", e.what());
  }
}

void RotatingFileSink::flush_() {
  if (open_) {
    file_.flush();
  }
}

void RotatingFileSink::OpenIfClosed() {
  if (open_) {
    return;
  }
  // false means append, so earlier content is kept and size_ has to start from the file's real
  // length.
  file_.open(path_.string(), false);
  open_ = true;
  size_ = file_.size();
}

void RotatingFileSink::Rotate() {
  file_.close();
  // Set before anything below can throw: if reopening fails, the next line finds the file marked
  // closed and retries.
  open_ = false;
  const std::filesystem::path dir = path_.parent_path();
  const std::string prefix = path_.stem().string() + "-";
  const std::string ext = path_.extension().string();
  // Names must grow with every rotation, also several within one millisecond, so that the
  // clean-up below always keeps the newest files.
  auto t =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  if (t <= lastRotation_) {
    t = lastRotation_ + std::chrono::milliseconds(1);
  }
  std::filesystem::path backup;
  std::error_code ec;
  // lastRotation_ starts at the epoch in each process, so this search is what avoids names left by
  // an earlier run. An error from exists counts as a free name and ends the loop.
  while (std::filesystem::exists(backup = dir / (prefix + UtcStamp(t) + ext), ec)) {
    t += std::chrono::milliseconds(1);
  }
  lastRotation_ = t;
  std::filesystem::rename(path_, backup, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to rotate log file %s: %s\n", path_.c_str(), ec.message().c_str());
  }
  RemoveOldBackups();
  // Should the rename have failed, the old file goes on growing rather than losing lines.
  file_.open(path_.string(), false);
  open_ = true;
  size_ = file_.size();
}

void RotatingFileSink::RemoveOldBackups() {
  const std::filesystem::path dir = path_.parent_path().empty() ? "." : path_.parent_path();
  const std::string prefix = path_.stem().string() + "-";
  const std::string ext = path_.extension().string();
  std::vector<std::string> backups;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test keeps prefix and extension from overlapping, which would make the
    // subtraction below wrap around.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
      continue;
    }
    const std::string_view stamp =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (IsStamp(stamp)) {
      backups.push_back(name);
    }
  }
  if (backups.size() <= maxBackups_) {
    return;
  }
  // The names differ only in the stamp, so descending order puts the newest first. With five
  // backups and a limit of 3, indexes 3 and 4, the two oldest, are removed.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (std::size_t i = maxBackups_; i < backups.size(); ++i) {
    std::filesystem::remove(dir / backups[i], ec);
  }
}

}  // namespace quonkit::edgeapp::internal
