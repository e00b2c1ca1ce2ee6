#include "bin/tessaro/closing_wait.h"

#include <gtest/gtest.h>

namespace converter {
namespace {

// A failed run waits for a key, and every run holds console selection off, only in a window of
// its own that a person sees.
TEST(ClosingWait, OnlyARunInAWindowOfItsOwnWaitsAndHoldsSelectionOff) {
  struct Case {
    const char* what;
    platform::ConsoleFacts facts;
    bool own_window;
  };
  const Case cases[] = {
      {"double-clicked: alone on its console", {1, true, true, true}, true},
      {"started from cmd or PowerShell", {2, true, true, true}, false},
      {"input redirected", {1, false, true, true}, false},
      {"error output redirected", {1, true, false, true}, false},
      {"no console process list", {0, true, true, true}, false},
      {"a scheduled task: its window station is not shown", {1, true, true, false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waits_before_closing(c.facts), c.own_window) << c.what;
    EXPECT_EQ(holds_selection_off(c.facts), c.own_window) << c.what;
  }
}

}  // namespace
}  // namespace converter
