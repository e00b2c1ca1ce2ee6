// The Windows side of errors.h: the system's error codes, their kinds and texts.

#include <string>

#include "platform/errors.h"
#include "platform/windows_api.h"

namespace converter::platform {

io::Error last_os_error() {
  // The code is taken before anything else, since formatting its message makes system calls that
  // may replace the thread's last error.
  return os_error(static_cast<int>(::GetLastError()));
}

io::ErrorKind os_error_kind(int code) noexcept {
  using K = io::ErrorKind;
  // The system's codes are unsigned, so the int that last_os_error made is turned back into a
  // DWORD, with the same bits, to match the case labels.
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return K::NotFound;
    case ERROR_ACCESS_DENIED:
    // A write-protected medium counts as a denied permission here, while the POSIX side gives
    // EROFS a kind of its own.
    case ERROR_WRITE_PROTECT: return K::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return K::AlreadyExists;
    case ERROR_DIRECTORY: return K::NotADirectory;
    case ERROR_INVALID_PARAMETER: return K::InvalidInput;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return K::StorageFull;
    case ERROR_FILE_TOO_LARGE: return K::FileTooLarge;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return K::InvalidFilename;
    case ERROR_CANT_RESOLVE_FILENAME: return K::FilesystemLoop;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return K::ResourceBusy;
    case ERROR_OPERATION_ABORTED: return K::Interrupted;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return K::OutOfMemory;
    default: return K::Uncategorized;
  }
}

std::string os_error_text(int code) {
  LocalMemory<wchar_t> buffer;  // freed also when the conversion throws
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
  // third-last pointer, hence the cast. IGNORE_INSERTS leaves placeholders such as %1 as they are,
  // because no arguments are passed for them.
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer.pointer), 0,
      nullptr);
  if (length == 0 || buffer.pointer == nullptr) return "Unknown error " + std::to_string(code);
  std::wstring_view text(buffer.pointer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
  // The view points into the system's buffer, which is released only after the returned string is
  // built.
  return to_utf8(text);
}

}  // namespace converter::platform
