// Tests of the log line format and of the start-up errors.

#include "bin/tessaro/logging.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace converter {
namespace {

// Checks the parts of logging.h that work without a running logger: the line layout and the two
// start-up errors. `make_time` builds the calendar fields, `line_of` renders them with a message
// into a fresh buffer, and a table compares each result with its exact text. `std::tm` counts
// years from 1900 and months from zero, so March 2024 is stored as 124 and 2.
std::tm make_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

std::string line_of(const std::tm& time, std::string_view message) {
  fmt::memory_buffer out;
  format_log_line(out, time, message);
  return fmt::to_string(out);
}

TEST(FormatLogLine, TimestampBlankAndMessageUnchanged) {
  struct Case {
    std::tm time;
    std::string_view message;
    std::string_view expected;
  };
  // The first row expects five blanks after the time, the separator plus the message's own four.
  // An empty message still leaves the separator at the end, and the braces in the last row would
  // be replaced or rejected if the message were itself used as a format string.
  const Case cases[] = {
      {make_time(2024, 3, 5, 14, 7, 9), "    Wrote 3 entries",
       "2024-03-05 14:07:09     Wrote 3 entries"},
      {make_time(1999, 12, 31, 23, 59, 59),
       "#### Reading files:", "1999-12-31 23:59:59 #### Reading files:"},
      {make_time(2026, 1, 1, 0, 0, 0), "", "2026-01-01 00:00:00 "},
      {make_time(2026, 6, 7, 8, 9, 1), "Reading file Ä ö {}.txt",
       "2026-06-07 08:09:01 Reading file Ä ö {}.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(line_of(c.time, c.message), c.expected) << c.message;
}

TEST(StartupError, MessagesAndCause) {
  auto not_accessible = StartupError::not_accessible(platform::os_error(13));
  EXPECT_EQ(
      not_accessible.message(),
      "Log cannot be written, e.g. because the configured output directory is not accessible");
  // Stops the test here on null, since the next line dereferences the cause.
  ASSERT_NE(not_accessible.cause(), nullptr);
  EXPECT_EQ(not_accessible.cause()->os_code(), 13);

  auto not_a_directory = StartupError::not_a_directory();
  EXPECT_EQ(not_a_directory.message(),
            "Log file cannot be written because the specified path is not a directory");
  EXPECT_EQ(not_a_directory.cause(), nullptr);
}

}  // namespace
}  // namespace converter
