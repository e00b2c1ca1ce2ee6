#pragma once

// A run that the user interrupts (Ctrl+C, Ctrl+Break, closing the console window; SIGINT or SIGTERM
// on POSIX) is asked to stop instead of being ended on the spot, so that it can remove the pending
// files it holds and make the names it gave durable first: the phases look at
// interruption_requested() between two files and between two names, and end as if failed; the
// program then ends with end_interrupted(), with the status an interruption gives.

#include "base/io_error.h"

namespace converter::platform {

// What a console can tell a program (Windows' control events).
enum class ControlEvent { interrupt, brk, close, logoff, shutdown };

// How the program answers one: whether the run stops, and whether the handler must hold the
// process until the clean-up is done (the system ends the process as soon as the handler returns
// from a close, a log-off or a shut-down, and gives it a few seconds before that).
struct ControlAnswer {
  bool stop = true;
  bool wait_for_clean_up = false;
  friend bool operator==(const ControlAnswer&, const ControlAnswer&) = default;
};
ControlAnswer answer_to(ControlEvent event) noexcept;

// Installs the handlers; called once, first thing.
void catch_interruptions() noexcept;

// Whether the user asked the run to stop; safe from any thread.
bool interruption_requested() noexcept;

// The failure with which a phase that saw the request ends.
io::Error interruption_error();

// Ends the process as an interruption ends it (STATUS_CONTROL_C_EXIT on Windows, the signal itself
// on POSIX), once everything that must be undone is undone.
[[noreturn]] void end_interrupted() noexcept;

}  // namespace converter::platform
