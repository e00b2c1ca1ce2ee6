#pragma once

// <windows.h> as the Windows sources of the platform layer include it, the handle behind a File,
// and what those sources share: text and paths as the system's wide calls take them, opening by
// path, owners of handles and memory, writing in pieces, retries. Windows builds only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/retry.h"

namespace converter::platform {

inline HANDLE handle_of(const File& file) noexcept {
  return reinterpret_cast<HANDLE>(file.handle());
}

// Every file is opened so that other programs may read, write, rename and delete it meanwhile.
constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 text as the system's wide calls take it, and what they give back as UTF-8 (an unpaired
// surrogate becomes U+FFFD).
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view wide);

// The path handed to the system for `path`: always absolute and extended-length. A relative path
// is joined to the working directory name by name, exactly as the names are; an absolute one (only
// tests give those) is completed by the system first.
std::wstring system_path(const std::filesystem::path& path);

// The path by which the system is given `name` in `directory`: absolute and extended-length.
std::wstring path_in(const Directory& directory, std::string_view name);

// CreateFileW of an extended-length path, sharing the file with everyone.
inline HANDLE open_raw(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  return ::CreateFileW(path.c_str(), access, k_share_all, nullptr, disposition, flags, nullptr);
}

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

// Hands `data` to `write(pointer, count, &written)` in pieces of at most `largest` units until all
// of it is taken; a call that takes nothing is an error. `taken`, when given, receives how many
// units were taken, also on failure.
template <typename Char, typename Write>
std::optional<io::Error> write_pieces(std::basic_string_view<Char> data, std::size_t largest,
                                      Write write, std::uint64_t* taken = nullptr) {
  if (taken != nullptr) *taken = 0;
  while (!data.empty()) {
    DWORD piece = static_cast<DWORD>(std::min(data.size(), largest));
    DWORD written = 0;
    if (!write(data.data(), piece, &written)) return last_os_error();
    if (written == 0)
      return io::Error::custom(io::ErrorKind::WriteZero, "failed to write whole buffer");
    data.remove_prefix(written);
    if (taken != nullptr) *taken += written;
  }
  return std::nullopt;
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
