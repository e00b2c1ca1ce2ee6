#pragma once

// The byte work of the hot paths: copies, compares and word loads of short runs, and the searches
// for one byte. Lines, entries and keys are short, and a call to the C library's memcpy, memcmp or
// memchr costs more than the work itself wherever the compiler does not inline it; the Windows
// build's C library (msvcrt) is slow at them besides. So these are written out here once: moves
// and loads of a constant size, which compile to single instructions, and searches sixteen bytes
// at a time where the machine has vectors. All inline: they are called once or twice a line.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace converter {

namespace bytes_detail {

#if defined(__x86_64__) || defined(__i386__)
inline bool processor_has_prefetchw() noexcept {
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_PRFCHW) != 0;
}
// Asked once, before main.
inline const bool k_has_prefetchw = processor_has_prefetchw();
#endif

}  // namespace bytes_detail

// Fetches the cache line `ahead` bytes past `p` to be written soon (it need not be memory of the
// program's). Memory that a thread on another core read last is in that core's cache as shared:
// fetched for reading, it would be fetched again, to be written, at the first store. PREFETCHW
// asks for it as the writer's at once; every processor that runs 64-bit Windows 8.1 or later has
// it, and older ones get the plain fetch.
inline void prefetch_for_write(const void* at, std::size_t ahead = 0) noexcept {
  const auto* p = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) + ahead);
#if defined(__x86_64__) || defined(__i386__)
  if (bytes_detail::k_has_prefetchw) {
    asm volatile("prefetchw %0" : : "m"(*p));
    return;
  }
#endif
  __builtin_prefetch(p, 1);
}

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

namespace bytes_detail {

#if defined(__SSE2__)

// One bit for each of the sixteen bytes at `p` that is `byte`, the first byte's lowest.
inline unsigned matches(const char* p, __m128i byte) noexcept {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, byte)));
}

// Bit i for byte i of the 64 at `p`: in `a` where it is `first`, in `b` where it is `second`.
inline void matches_64(const char* p, __m128i first, __m128i second, std::uint64_t& a,
                       std::uint64_t& b) noexcept {
  a = 0;
  b = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    a |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, first)))}
         << (16 * i);
    b |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, second)))}
         << (16 * i);
  }
}

#endif

}  // namespace bytes_detail

// The first byte `byte` in [p, end), or nullptr.
inline const char* find_byte(const char* p, const char* end, char byte) noexcept {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(byte);
  for (; end - p >= 16; p += 16) {
    if (const unsigned found = bytes_detail::matches(p, wanted); found != 0)
      return p + __builtin_ctz(found);
  }
#endif
  for (; p != end; ++p) {
    if (*p == byte) return p;
  }
  return nullptr;
}

// The places in `text` of its first `wanted` bytes `byte`, in order, into `places`; returns how
// many there are, at most `wanted`. `text` holds at most 2^32 - 1 bytes. Reads no byte outside
// `text`.
inline std::size_t find_places(std::string_view text, char byte, std::uint32_t* places,
                               std::size_t wanted) noexcept {
  const char* p = text.data();
  const std::size_t size = text.size();
  std::size_t found = 0;
  if (wanted == 0) return 0;
  std::size_t offset = 0;
#if defined(__SSE2__)
  const __m128i match = _mm_set1_epi8(byte);
  for (; offset < size; offset += 16) {
    unsigned mask;
    if (size - offset >= 16) {
      mask = bytes_detail::matches(p + offset, match);
    } else {
      // The end of the text may be the end of the memory: its last bytes are copied.
      char tail[16] = {};
      std::memcpy(tail, p + offset, size - offset);
      mask = bytes_detail::matches(tail, match) & ((1u << (size - offset)) - 1);
    }
    for (; mask != 0; mask &= mask - 1) {
      places[found++] =
          static_cast<std::uint32_t>(offset + static_cast<unsigned>(__builtin_ctz(mask)));
      if (found == wanted) return found;
    }
  }
#endif
  for (; offset < size; ++offset) {
    if (p[offset] != byte) continue;
    places[found++] = static_cast<std::uint32_t>(offset);
    if (found == wanted) return found;
  }
  return found;
}

// The first line feed in [p, end), or nullptr; and how many bytes `byte` come before it, counted
// up to `counted`, the places (from `p`) of the first `kept` of them in `places`. One pass, sixty
// four bytes at a time: a line's end and its fields found together. Places past 2^32 - 1 are cut
// short (a caller with longer lines must not use them). Reads no byte outside [p, end).
inline const char* find_line_feed_and_places(const char* p, const char* end, char byte,
                                             std::uint32_t* places, std::size_t kept,
                                             std::size_t counted, std::size_t& found) noexcept {
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i match = _mm_set1_epi8(byte);
  for (std::size_t offset = 0;; offset += 64) {
    const char* block = p + offset;
    const auto left = static_cast<std::size_t>(end - block);
    std::uint64_t feeds;
    std::uint64_t hits;
    if (left >= 64) {
      bytes_detail::matches_64(block, feed, match, feeds, hits);
    } else {
      // The end of the text may be the end of the memory: its last bytes are copied.
      char tail[64] = {};
      std::memcpy(tail, block, left);
      bytes_detail::matches_64(tail, feed, match, feeds, hits);
      const std::uint64_t inside = left == 0 ? 0 : ~std::uint64_t{0} >> (64 - left);
      feeds &= inside;
      hits &= inside;
    }
    if (feeds != 0) hits &= (feeds & (0 - feeds)) - 1;  // those before the line feed
    for (; hits != 0 && n < kept; hits &= hits - 1) {
      places[n++] =
          static_cast<std::uint32_t>(offset + static_cast<std::size_t>(__builtin_ctzll(hits)));
    }
    for (; hits != 0 && n < counted; hits &= hits - 1) ++n;
    if (feeds != 0) {
      found = n;
      return block + __builtin_ctzll(feeds);
    }
    if (left <= 64) break;
  }
#else
  for (const char* q = p; q != end; ++q) {
    if (*q == '\n') {
      found = n;
      return q;
    }
    if (*q != byte || n == counted) continue;
    if (n < kept) places[n] = static_cast<std::uint32_t>(q - p);
    ++n;
  }
#endif
  found = n;
  return nullptr;
}

}  // namespace converter
