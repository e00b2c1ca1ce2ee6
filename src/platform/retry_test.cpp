// Tests of the retry waits and of the errors that call for them.

#include "platform/retry.h"

#include <gtest/gtest.h>

namespace converter::platform {
namespace {

using std::chrono::milliseconds;

TEST(Retry, GrowingWaitsOfAboutOnePointThreeSecondsInAll) {
  const std::optional<milliseconds> expected[] = {
      std::nullopt,      milliseconds(10),  milliseconds(20),  milliseconds(40), milliseconds(80),
      milliseconds(160), milliseconds(320), milliseconds(640), std::nullopt,     std::nullopt};
  milliseconds total{0};
  for (int failures = 0; failures < 10; ++failures) {
    auto wait = wait_before_retry(failures);
    EXPECT_EQ(wait, expected[failures]) << failures;
    if (wait) total += *wait;
  }
  EXPECT_GE(total, milliseconds(1000));
  EXPECT_LE(total, milliseconds(2000));
}

TEST(Retry, OnlyWhatAnotherProgramHoldingTheFileGives) {
  // What the writer tries again (renames, opens of old summaries), and what the opening of a
  // source does.
  struct Case {
    const char* what;
    unsigned long code;
    bool retried;
    bool source_retried;
  };
  const Case cases[] = {
      {"access denied", 5, true, false},   {"sharing violation", 32, true, true},
      {"lock violation", 33, true, true},  {"file not found", 2, false, false},
      {"path not found", 3, false, false}, {"disk full", 112, false, false},
      {"file exists", 80, false, false},   {"already exists", 183, false, false},
      {"invalid name", 123, false, false}, {"not same device", 17, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_be_held_briefly(c.code), c.retried) << c.what;
    EXPECT_EQ(source_may_be_held_briefly(c.code), c.source_retried) << c.what;
  }
}

}  // namespace
}  // namespace converter::platform
