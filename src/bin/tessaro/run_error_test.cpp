// Tests of RunError and the layout of its report.

#include "bin/tessaro/run_error.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace converter {
namespace {

// Pins the report's exact text, first through `render_report` with hand-made cause lists, then
// through whole `RunError` values. A single cause stands unnumbered behind four blanks, while
// several are numbered from zero and their continuation lines are indented by seven blanks to meet
// the text above.
TEST(RunErrorReport, CausesLayout) {
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> causes;
    std::string expected;
  };
  const Case cases[] = {
      {"no cause", "IoError occurred", {}, "IoError occurred"},
      {"one cause",
       "IoError occurred",
       {"Is a directory (os error 21)"},
       "IoError occurred\n\nCaused by:\n    Is a directory (os error 21)"},
      {"one cause over two lines",
       "top",
       {"first\nsecond"},
       "top\n\nCaused by:\n    first\n    second"},
      {"several causes",
       "top",
       {"a", "b\nc", "d"},
       "top\n\nCaused by:\n    0: a\n    1: b\n       c\n    2: d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunError::render_report(c.message, c.causes), c.expected) << c.name;
  }
}

TEST(RunErrorReport, IndexIsRightAlignedInFiveColumns) {
  // Eleven causes are the fewest that reach a two-digit index, 10; it takes one blank less than 9,
  // so the colons stay in one column.
  std::vector<std::string> causes(11, "x");
  std::string report = RunError::render_report("top", causes);
  EXPECT_NE(report.find("\n    9: x\n   10: x"), std::string::npos) << report;
}

TEST(RunError, WrapsReadAndStartupErrorsUnchanged) {
  RunError io(formats::ReadError(platform::os_error(21)));
  EXPECT_EQ(io.message(), "IoError occurred");
  // The expected text comes from the same call, so the check does not depend on how the system's
  // message is worded.
  EXPECT_EQ(io.causes(), std::vector<std::string>{platform::os_error(21).message()});

  RunError invalid(formats::ReadError(formats::InvalidLine{"abc "}));
  // The blank after "abc" must survive, and the missing "Caused by:" part shows that this error
  // has no cause.
  EXPECT_EQ(invalid.report(), "Line is not valid: abc ");

  RunError startup(StartupError::not_a_directory());
  EXPECT_EQ(startup.report(),
            "Log file cannot be written because the specified path is not a directory");
}

}  // namespace
}  // namespace converter
