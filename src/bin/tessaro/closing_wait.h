#pragma once

// Whether a failed run waits for a key before its console window closes.

#include <chrono>

#include "platform/platform.h"

namespace converter {

inline constexpr std::chrono::seconds k_closing_wait{60};
inline constexpr const char* k_closing_prompt = "Press any key to close this window.\n";

// A person started the program in a console window of its own (a double-click): it is the only
// process on its console, and its input and its error output are that console. Started from cmd or
// PowerShell, or with redirected streams (scripts, scheduled runs), it never waits.
bool waits_before_closing(const platform::ConsoleFacts& facts) noexcept;

}  // namespace converter
