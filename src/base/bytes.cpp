// The searches for one byte (bytes.h): sixteen bytes at a time where the machine has vectors.

#include "base/bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace converter {

namespace {

#if defined(__SSE2__)

// One bit for each of the sixteen bytes at `p` that is `byte`, the first byte's lowest.
unsigned matches(const char* p, __m128i byte) noexcept {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, byte)));
}

#endif

}  // namespace

const char* find_byte(const char* p, const char* end, char byte) noexcept {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(byte);
  for (; end - p >= 16; p += 16) {
    if (const unsigned found = matches(p, wanted); found != 0) return p + __builtin_ctz(found);
  }
#endif
  for (; p != end; ++p) {
    if (*p == byte) return p;
  }
  return nullptr;
}

std::size_t find_places(std::string_view text, char byte, std::uint32_t* places,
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
      mask = matches(p + offset, match);
    } else {
      // The end of the text may be the end of the memory: its last bytes are copied.
      char tail[16] = {};
      std::memcpy(tail, p + offset, size - offset);
      mask = matches(tail, match) & ((1u << (size - offset)) - 1);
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

}  // namespace converter
