#include "bin/tessaro/closing_wait.h"

namespace converter {

namespace {

bool in_window_of_its_own(const platform::ConsoleFacts& facts) noexcept {
  return facts.attached_processes == 1 && facts.input_is_console && facts.error_is_console &&
         facts.window_station_visible;
}

}  // namespace

bool waits_before_closing(const platform::ConsoleFacts& facts) noexcept {
  return in_window_of_its_own(facts);
}

bool holds_selection_off(const platform::ConsoleFacts& facts) noexcept {
  return in_window_of_its_own(facts);
}

}  // namespace converter
