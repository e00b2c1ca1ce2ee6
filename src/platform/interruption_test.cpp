// Tests of the answer to each control event.

#include "platform/interruption.h"

#include <gtest/gtest.h>

namespace converter::platform {
namespace {

// Every event stops the run at its next point between two files or two names; those after which
// the system ends the process hold it until the clean-up is done.
TEST(Interruption, EveryEventStopsTheRunAndAClosingOneWaitsForTheCleanUp) {
  struct Case {
    const char* what;
    ControlEvent event;
    ControlAnswer answer;
  };
  const Case cases[] = {
      {"Ctrl+C", ControlEvent::interrupt, {true, false}},
      {"Ctrl+Break", ControlEvent::brk, {true, false}},
      {"the window closed", ControlEvent::close, {true, true}},
      {"log-off", ControlEvent::logoff, {true, true}},
      {"shut-down", ControlEvent::shutdown, {true, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_to(c.event), c.answer) << c.what;
}

}  // namespace
}  // namespace converter::platform
