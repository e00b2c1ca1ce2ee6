#pragma once

// The descriptors behind a File and a Directory, as the POSIX sources of the platform layer use
// them. POSIX builds only.

#include "platform/directory.h"
#include "platform/file.h"

namespace converter::platform {

inline int fd_of(const File& file) noexcept {
  return static_cast<int>(file.handle());
}

inline int fd_of(const Directory& directory) noexcept {
  return static_cast<int>(directory.handle());
}

}  // namespace converter::platform
