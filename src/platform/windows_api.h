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

namespace converter::platform {

inline HANDLE handle_of(const File& file) noexcept {
  return reinterpret_cast<HANDLE>(file.handle());
}

}  // namespace converter::platform
