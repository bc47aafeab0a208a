/*
 * Checks that one fixed instant is written correctly under several time zones. A row sets TZ
 * through ScopedTz, calls LocalTimestamp and compares the text, and the guard puts the earlier TZ
 * back before the next row. TZ belongs to the whole process, so these steps must not overlap with
 * other threads that read or set it.
 */
#include "model/timestamp.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <time.h>

namespace vexo::model {
namespace {

// Sets TZ for the life of the object; zones are POSIX rules so no zone database is needed.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The pointer from getenv may go stale at the setenv below, so the text is copied first.
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTimestamp, WritesLocalTimeWithWholeSecondsAndTheZoneOffset) {
  using namespace std::chrono;
  // 2024-05-01T08:00:00.750Z
  const system_clock::time_point at = sys_days{year{2024} / May / 1} + hours{8} + milliseconds{750};
  struct Case {
    int line;
    const char* tz;
    const char* want;
  };
  // POSIX offsets count west as positive: EST5EDT is five hours behind UTC, four in May, and
  // <-0930>9:30 moves 08:00 back to 22:30 on the day before.
  const Case cases[] = {
      {__LINE__, "UTC0", "2024-05-01T08:00:00Z"},
      {__LINE__, "CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-01T10:00:00+02:00"},
      {__LINE__, "EST5EDT,M3.2.0,M11.1.0", "2024-05-01T04:00:00-04:00"},
      {__LINE__, "<+0530>-5:30", "2024-05-01T13:30:00+05:30"},
      {__LINE__, "<-0930>9:30", "2024-04-30T22:30:00-09:30"},
      {__LINE__, "<+14>-14", "2024-05-01T22:00:00+14:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScopedTz tz(c.tz);
    EXPECT_EQ(LocalTimestamp(at), c.want);
  }
}

}  // namespace
}  // namespace vexo::model
