#pragma once

// The byte work of the hot paths: copies, compares and word loads of short runs, and the searches
// for one byte. Lines, entries and keys are short, and a call to the C library's memcpy, memcmp or
// memchr costs more than the work itself wherever the compiler does not inline it; the Windows
// build's C library (msvcrt) is slow at them besides. So these are written out here once: moves
// and loads of a constant size, which compile to single instructions, and searches sixteen bytes
// at a time where the machine has vectors (bytes.cpp).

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

// The `Size` bytes at `p` as the low bytes of a word, in memory order (the machine's, little
// endian), the rest zero: one load.
template <std::size_t Size>
inline std::uint64_t load_word(const char* p) noexcept {
  static_assert(Size >= 1 && Size <= 8);
  std::uint64_t word = 0;
  std::memcpy(&word, p, Size);
  return word;
}

// The `left` bytes at `p` (1 to 7) as the low bytes of a word, in memory order, the rest zero;
// read with loads of a constant size, and within those bytes only. Overlapping loads put the same
// byte at the same place.
inline std::uint64_t tail_word(const char* p, std::size_t left) noexcept {
  if (left >= 4) return load_word<4>(p) | load_word<4>(p + left - 4) << ((left - 4) * 8);
  return load_word<1>(p) | load_word<1>(p + left / 2) << (left / 2 * 8) |
         load_word<1>(p + left - 1) << ((left - 1) * 8);
}

// Whether two texts are equal byte for byte; texts of up to 16 bytes (keys) are compared with a
// few overlapping loads of a constant size.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  if (size > 16) return a == b;
  const char* p = a.data();
  const char* q = b.data();
  if (size >= 8) {
    return load_word<8>(p) == load_word<8>(q) &&
           load_word<8>(p + size - 8) == load_word<8>(q + size - 8);
  }
  if (size >= 4) {
    return load_word<4>(p) == load_word<4>(q) &&
           load_word<4>(p + size - 4) == load_word<4>(q + size - 4);
  }
  if (size == 0) return true;
  return p[0] == q[0] && p[size / 2] == q[size / 2] && p[size - 1] == q[size - 1];
}

// The first byte `byte` in [p, end), or nullptr.
const char* find_byte(const char* p, const char* end, char byte) noexcept;

// The places in `text` of its first `wanted` bytes `byte`, in order, into `places`; returns how
// many there are, at most `wanted`. `text` holds at most 2^32 - 1 bytes. Reads no byte outside
// `text`.
std::size_t find_places(std::string_view text, char byte, std::uint32_t* places,
                        std::size_t wanted) noexcept;

}  // namespace converter
