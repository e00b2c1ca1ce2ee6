#pragma once

// Copies and comparisons of short byte runs written out with fixed-size moves. Entries and keys are
// short, and a call to the C library's memcpy or memcmp costs more than the work itself where the
// compiler does not inline it (msvcrt, which the Windows build uses), so the hot paths use these.

#include <cstddef>
#include <cstdint>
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

// Whether two texts are equal byte for byte; texts of up to 16 bytes (keys) are compared with a
// few overlapping fixed-size loads.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  if (size > 16) return a == b;
  const char* p = a.data();
  const char* q = b.data();
  auto equal_at = [&](std::size_t at, auto word) {
    decltype(word) x;
    decltype(word) y;
    std::memcpy(&x, p + at, sizeof x);
    std::memcpy(&y, q + at, sizeof y);
    return x == y;
  };
  if (size >= 8) return equal_at(0, std::uint64_t{}) && equal_at(size - 8, std::uint64_t{});
  if (size >= 4) return equal_at(0, std::uint32_t{}) && equal_at(size - 4, std::uint32_t{});
  if (size == 0) return true;
  return p[0] == q[0] && p[size / 2] == q[size / 2] && p[size - 1] == q[size - 1];
}

}  // namespace converter
