#pragma once

// The errors the system reports, as the program's error values, each with the system's own
// message text, taken when the error is made.

#include <string>

#include "base/io_error.h"

namespace converter::platform {

// The error the system reports as `code`: its kind and its message text, captured at once.
io::Error os_error(int code);
// The error of the last failed system call on this thread.
io::Error last_os_error();
io::ErrorKind os_error_kind(int code) noexcept;
// The system's message text for `code`, without a trailing line end.
std::string os_error_text(int code);

}  // namespace converter::platform
