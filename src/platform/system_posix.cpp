// The POSIX side of system.h: the local time and the processors the process may use.

#include <sched.h>

#include <algorithm>
#include <thread>

#include "platform/system.h"

namespace converter::platform {

std::size_t usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::tm local_time(std::time_t time) noexcept {
  std::tm result{};
  ::localtime_r(&time, &result);
  return result;
}

}  // namespace converter::platform
