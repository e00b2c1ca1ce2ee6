// The POSIX side of errors.h: errno values, their kinds and texts.

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace converter::platform {

namespace {

// strerror_r comes in two flavours; overloads pick the one this C library has.
[[maybe_unused]] std::string strerror_result(int rc, const char* buffer) {
  // The int form reports failure through its return value, so the buffer is read only when that is
  // 0.
  return rc == 0 ? std::string(buffer) : std::string("Unknown error");
}
// The pointer form may return a fixed string and leave the caller's buffer untouched, so the text
// is taken from the returned pointer.
[[maybe_unused]] std::string strerror_result(const char* text, const char*) {
  return std::string(text);
}

}  // namespace

io::Error last_os_error() {
  // errno is read into the argument first, before fetching the message text can change it.
  return os_error(errno);
}

io::ErrorKind os_error_kind(int code) noexcept {
  using K = io::ErrorKind;
  switch (code) {
    case ENOENT: return K::NotFound;
    case EACCES:
    case EPERM: return K::PermissionDenied;
    case EEXIST: return K::AlreadyExists;
    case EISDIR: return K::IsADirectory;
    case ENOTDIR: return K::NotADirectory;
    case EINVAL: return K::InvalidInput;
    case ENOSPC: return K::StorageFull;
    case EFBIG: return K::FileTooLarge;
    case EROFS: return K::ReadOnlyFilesystem;
    case ENAMETOOLONG: return K::InvalidFilename;
    case ELOOP: return K::FilesystemLoop;
    case EBUSY: return K::ResourceBusy;
    case EINTR: return K::Interrupted;
    case EAGAIN: return K::WouldBlock;
    case ENOMEM: return K::OutOfMemory;
    default: return K::Uncategorized;
  }
}

std::string os_error_text(int code) {
  char buffer[256] = {};
  // The return type of strerror_r selects the overload at compile time; both copy the text before
  // the local buffer goes.
  return strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace converter::platform
