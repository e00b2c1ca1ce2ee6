#pragma once

// The process's standard streams and the console window a person may see it in: how text reaches
// them, what the console is, the key wait before the window closes, its title and selection, and
// the language of the few texts shown there. Windows has a console of its own for all of this; on
// POSIX the console calls do nothing, and the program only writes its streams.

#include <chrono>
#include <optional>
#include <string_view>

#include "base/io_error.h"

namespace converter::platform {

// Called first thing in `main`: a closed pipe or a file-size limit must show up as a write error
// and not end the process; the standard streams must be usable for UTF-8 text.
void prepare_process() noexcept;

// Writes all of `text` to standard output with as few system calls as the platform allows.
std::optional<io::Error> write_stdout(std::string_view text);
// Best effort; failures are ignored.
void write_stderr(std::string_view text) noexcept;

// What the program's console is, as far as deciding whether a person started it in a window of
// its own (by a double-click) goes. Nothing where there is no such console (POSIX, no console).
struct ConsoleFacts {
  unsigned attached_processes = 0;  // processes sharing the console, this one included
  bool input_is_console = false;
  bool error_is_console = false;
  // The process's window station is shown to a person: not so for a scheduled task or a service
  // that runs whether or not anyone is logged on.
  bool window_station_visible = true;
};
std::optional<ConsoleFacts> console_facts() noexcept;

// Drops the keys pressed in the console so far (Windows; nothing on POSIX).
void discard_console_input() noexcept;

// Waits until a key is pressed in the console, or `timeout` has passed (Windows; at once on
// POSIX). True when a key was pressed.
bool wait_for_key(std::chrono::milliseconds timeout) noexcept;

// The language of the user's interface, for the few texts the program shows in a console window
// besides its log records. English wherever it is not German, and on POSIX.
enum class Language { german, english };
Language user_language() noexcept;

// Shows `title` (UTF-8) as the console window's title; the first call keeps the title the window
// had, which restore_console_title gives back. Windows; nothing on POSIX. Main thread only.
void set_console_title(std::string_view title) noexcept;
void restore_console_title() noexcept;

// Whether a click into the console window may start a selection (QuickEdit), which holds every
// console write, and so the run, until a key is pressed. false turns it off; true gives the
// console back the mode it had before. Windows; nothing on POSIX.
void allow_console_selection(bool allowed) noexcept;

}  // namespace converter::platform
