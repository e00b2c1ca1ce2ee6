#pragma once

// What the program asks of the machine it runs on: the local time in the system's time zone, and
// the processors it may use.

#include <cstddef>
#include <ctime>

namespace converter::platform {

std::tm local_time(std::time_t time) noexcept;

// The processors this process may run on (its affinity: `taskset`, a job object, `start
// /affinity`); at least 1.
std::size_t usable_cores() noexcept;

}  // namespace converter::platform
