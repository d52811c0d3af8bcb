/*
 * Checks the line that FatalLine builds from a label, a text and a time. Each case runs under its
 * own TZ, which ScopedTz sets and later restores, so the expected stamps hold in whatever zone the
 * tests run.
 */
#include "client/internal/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace chatrpc::client::internal {
namespace {

// Sets TZ for the scope and puts the previous value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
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

TEST(FatalLine, LocalDateAndTimeThenLabelThenText) {
  // 2025-01-15 09:30:05 UTC.
  const std::time_t at = 1736933405;
  struct Case {
    const char* tz;
    std::string label, text, want;
  };
  // <+05>-5 is five hours ahead of UTC, so 09:30:05 becomes 14:30:05; <-10>10 is ten behind, which
  // falls on the day before.
  const Case cases[] = {
      {"UTC0", "Join error:", "no room",
       "2025/01/15 09:30:05 Join error:no room\n"},
      {"<+05>-5", "Connection error:", "dial tcp 127.0.0.1:1: refused",
       "2025/01/15 14:30:05 Connection error:dial tcp 127.0.0.1:1: refused\n"},
      {"<-10>10", "Input error:", "line too long",
       "2025/01/14 23:30:05 Input error:line too long\n"},
      {"UTC0", "Join error:", "", "2025/01/15 09:30:05 Join error:\n"},
      {"UTC0", "Join error:", "bad\x1b[2J\r",
       "2025/01/15 09:30:05 Join error:bad^[[2J^M\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(FatalLine(c.label, c.text, at), c.want);
  }
}

}  // namespace
}  // namespace chatrpc::client::internal
