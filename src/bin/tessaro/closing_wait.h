#pragma once

// Whether a failed run waits for a key before its console window closes.

#include <chrono>

#include "platform/platform.h"

namespace converter {

inline constexpr std::chrono::seconds k_closing_wait{60};
inline constexpr const char* k_closing_prompt = "Press any key to close this window.\n";

// A person started the program in a console window of its own (a double-click): it is the only
// process on its console, its input and its error output are that console, and its window station
// is shown. Started from cmd or PowerShell, with redirected streams (scripts), or as a scheduled
// task with nobody to see it, it never waits.
bool waits_before_closing(const platform::ConsoleFacts& facts) noexcept;

// In such a window of its own, a click would start a selection that holds the run until a key is
// pressed: selection is turned off while the run lasts, and on again for the closing wait. A
// console shared with a shell keeps its mode.
bool holds_selection_off(const platform::ConsoleFacts& facts) noexcept;

}  // namespace converter
