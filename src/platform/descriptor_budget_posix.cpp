// The POSIX side of descriptor_budget.h: the limit on open files and the descriptors open already.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/descriptor_budget.h"

namespace converter::platform {

std::size_t allow_open_files(std::size_t wanted) noexcept {
  constexpr std::size_t k_unlimited = std::size_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return k_unlimited;
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  if (target > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t free_descriptors(std::size_t wanted) noexcept {
  const std::size_t limit = allow_open_files(wanted);
  // Only descriptors below the limit take a number that an open could have been given.
  std::size_t open = 0;
  bool counted = false;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || static_cast<int>(fd) == own) continue;
      if (fd < limit) ++open;
    }
    ::closedir(listing);
    counted = true;
  }
  if (!counted) {
    // No /proc: every number asked, as far as that stays cheap.
    const std::size_t asked = std::min<std::size_t>(limit, std::size_t{1} << 16);
    for (std::size_t fd = 0; fd < asked; ++fd) {
      if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
  }
  return limit > open ? limit - open : 0;
}

void reserve_descriptor_table(std::size_t wanted) noexcept {
  const std::size_t count = std::min(allow_open_files(wanted), wanted);
  if (count == 0) return;
  const int any = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (any < 0) return;
  // A copy at the highest number wanted makes the table that large; it keeps its size after.
  const int high = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (high >= 0) ::close(high);
  ::close(any);
}

bool is_out_of_handles(const io::Error& error) noexcept {
  return error.os_code() == EMFILE || error.os_code() == ENFILE;
}

}  // namespace converter::platform
