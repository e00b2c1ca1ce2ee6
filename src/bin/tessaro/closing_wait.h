#pragma once

// Whether a run waits for a key before its console window closes, and what it says meanwhile.

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/console.h"

namespace converter {

inline constexpr std::chrono::seconds k_closing_wait{60};

// How a run went, as far as its user needs to know before the window closes.
enum class Outcome {
  clean,   // nothing to report
  warned,  // a file was skipped, or a record or diagnostic says something went wrong
  failed,  // the run ended with its report
};

// A person started the program in a console window of its own (a double-click): it is the only
// process on its console, its input and its error output are that console, and its window station
// is shown. Started from cmd or PowerShell, with redirected streams (scripts), or as a scheduled
// task with nobody to see it, it never waits; nor does a run with nothing to report.
bool waits_before_closing(const platform::ConsoleFacts& facts, Outcome outcome) noexcept;

// Whether a file skipped with a warning is something to wait for: the run's own log file
// (is_log_file), read as a source in every run, is skipped as soon as its first line has reached
// the disk, which is no news to anyone.
bool skip_is_news(const std::filesystem::path& path) noexcept;

// In such a window of its own, a click would start a selection that holds the run until a key is
// pressed: selection is turned off while the run lasts, and on again for the closing wait. A
// console shared with a shell keeps its mode.
bool holds_selection_off(const platform::ConsoleFacts& facts) noexcept;

// The line that says why the window waits, and where the details are (in log.txt where it holds
// every record, else above in the window), with its line end.
std::string closing_reason(platform::Language language, Outcome outcome, bool log_file_complete);

// The line that asks for a key and counts down the seconds left, without a line end: it is shown
// again in place each second.
std::string closing_countdown(platform::Language language, std::chrono::seconds left);

// The wait itself: the reason, then the countdown in place, until a key, the end of the time or a
// request to stop (Ctrl+C, a closed window), which the caller then ends the process for.
void wait_before_closing(platform::Language language, Outcome outcome, bool log_file_complete);

}  // namespace converter
