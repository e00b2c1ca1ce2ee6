#pragma once

// <windows.h> as the Windows sources of the platform layer include it, and the handle behind a
// File. Windows builds only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/platform.h"
#include "platform/retry.h"

namespace converter::platform {

inline HANDLE handle_of(const File& file) noexcept {
  return reinterpret_cast<HANDLE>(file.handle());
}

// Runs `attempt` (true on success, the error in GetLastError otherwise) again, after the waits of
// wait_before_retry, while it fails with an error that `held` takes for another program holding the
// file for a moment. On failure the last error is left in GetLastError.
template <typename Attempt, typename Held = bool (*)(unsigned long) noexcept>
bool with_retries(Attempt&& attempt, Held held = may_be_held_briefly) {
  for (int failures = 1;; ++failures) {
    if (attempt()) return true;
    const DWORD code = ::GetLastError();
    std::optional<std::chrono::milliseconds> wait;
    if (held(code)) wait = wait_before_retry(failures);
    if (!wait) {
      ::SetLastError(code);
      return false;
    }
    ::Sleep(static_cast<DWORD>(wait->count()));
  }
}

}  // namespace converter::platform
