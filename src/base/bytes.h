#pragma once

// Copies of short byte runs written out with fixed-size moves. Entries and keys are short, and a
// call to the C library's memcpy or memcmp costs more than the work itself where the compiler
// does not inline it (msvcrt, which the Windows build uses), so the hot paths use these.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace converter {

// Copies `entry` to `out`, in 16-byte moves (the last one overlapping what is copied already).
inline void copy_entry(char* out, std::string_view entry) noexcept {
  const char* in = entry.data();
  std::size_t size = entry.size();
  if (size < 16) {
    std::memcpy(out, in, size);
    return;
  }
  for (std::size_t done = 0; done + 16 <= size; done += 16) std::memcpy(out + done, in + done, 16);
  std::memcpy(out + size - 16, in + size - 16, 16);
}

}  // namespace converter
