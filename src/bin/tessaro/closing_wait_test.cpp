#include "bin/tessaro/closing_wait.h"

#include <gtest/gtest.h>

namespace converter {
namespace {

TEST(ClosingWait, OnlyAFailedRunInAWindowOfItsOwnWaits) {
  struct Case {
    const char* what;
    platform::ConsoleFacts facts;
    bool waits;
  };
  const Case cases[] = {
      {"double-clicked: alone on its console", {1, true, true}, true},
      {"started from cmd or PowerShell", {2, true, true}, false},
      {"input redirected", {1, false, true}, false},
      {"error output redirected", {1, true, false}, false},
      {"no console process list", {0, true, true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(waits_before_closing(c.facts), c.waits) << c.what;
}

}  // namespace
}  // namespace converter
