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

#include <utility>

#include "platform/platform.h"
#include "platform/retry.h"

namespace converter::platform {

inline HANDLE handle_of(const File& file) noexcept {
  return reinterpret_cast<HANDLE>(file.handle());
}

// The path by which the system is given `name` in `directory`: absolute and extended-length.
std::wstring path_in(const Directory& directory, std::string_view name);

// Whether the volume that holds `handle` is a network share (a redirector's); nothing where that
// cannot be asked.
std::optional<bool> is_remote_volume(HANDLE handle) noexcept;

// Owns a handle that is not a File's: closes it when it goes, on every path out.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) noexcept : m_handle(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const noexcept { return m_handle; }
  explicit operator bool() const noexcept { return m_handle != INVALID_HANDLE_VALUE; }
  HANDLE release() noexcept { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) noexcept {
    if (m_handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_handle);
    m_handle = handle;
  }

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// Owns memory the system allocated with LocalAlloc (message texts, security descriptors).
template <typename T>
struct LocalMemory {
  T* pointer = nullptr;
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (pointer != nullptr) ::LocalFree(pointer);
  }
};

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
