// The UTF-8 check in each of its forms (utf8_check.h), the byte-by-byte one and the blockwise ones.

#include "base/utf8_check.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define CONVERTER_UTF8_VECTORS 1
#endif

namespace converter::utf8_check {

#ifdef CONVERTER_UTF8_VECTORS

namespace sse2 {

constexpr std::size_t k_width = 16;
using Vector = __m128i;

inline Vector load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline Vector zero() {
  return _mm_setzero_si128();
}
inline Vector splat(signed char c) {
  return _mm_set1_epi8(static_cast<char>(c));
}
template <int k>
inline Vector shifted_in(Vector now, Vector before) {
  return _mm_or_si128(_mm_slli_si128(now, k), _mm_srli_si128(before, 16 - k));
}
inline Vector greater(Vector a, Vector b) {
  return _mm_cmpgt_epi8(a, b);
}
inline Vector equal(Vector a, Vector b) {
  return _mm_cmpeq_epi8(a, b);
}
inline Vector both(Vector a, Vector b) {
  return _mm_and_si128(a, b);
}
inline Vector either(Vector a, Vector b) {
  return _mm_or_si128(a, b);
}
inline Vector differ(Vector a, Vector b) {
  return _mm_xor_si128(a, b);
}
inline bool any(Vector v) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero())) != 0xFFFF;
}
inline bool is_ascii(Vector v) {
  return _mm_movemask_epi8(v) == 0;
}
constexpr bool k_has_lookup = false;  // SSE2 has no table lookup of bytes

#include "base/utf8_blocks.h"

}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")

namespace avx2 {

constexpr std::size_t k_width = 32;
using Vector = __m256i;

inline Vector load(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline Vector zero() {
  return _mm256_setzero_si256();
}
inline Vector splat(signed char c) {
  return _mm256_set1_epi8(static_cast<char>(c));
}
template <int k>
inline Vector shifted_in(Vector now, Vector before) {
  // The 32 bytes that end k bytes before the end of `now`: the upper half of `before` and the
  // lower half of `now` make the lane that each lane of `now` takes its first k bytes from.
  return _mm256_alignr_epi8(now, _mm256_permute2x128_si256(before, now, 0x21), 16 - k);
}
inline Vector greater(Vector a, Vector b) {
  return _mm256_cmpgt_epi8(a, b);
}
inline Vector equal(Vector a, Vector b) {
  return _mm256_cmpeq_epi8(a, b);
}
inline Vector both(Vector a, Vector b) {
  return _mm256_and_si256(a, b);
}
inline Vector either(Vector a, Vector b) {
  return _mm256_or_si256(a, b);
}
inline Vector differ(Vector a, Vector b) {
  return _mm256_xor_si256(a, b);
}
inline bool any(Vector v) {
  return !_mm256_testz_si256(v, v);
}
inline bool is_ascii(Vector v) {
  return _mm256_movemask_epi8(v) == 0;
}
constexpr bool k_has_lookup = true;
// Entry h of the table for each byte h of `halves` (0-15), in each 16-byte lane.
template <typename... Entries>
inline Vector lookup(Vector halves, Entries... entries) {
  static_assert(sizeof...(entries) == 16);
  const __m128i table = _mm_setr_epi8(static_cast<char>(entries)...);
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(table), halves);
}
inline Vector high_halves(Vector v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}
inline Vector low_halves(Vector v) {
  return _mm256_and_si256(v, _mm256_set1_epi8(0x0F));
}
inline Vector subtract_saturated(Vector a, Vector b) {
  return _mm256_subs_epu8(a, b);
}

#include "base/utf8_blocks.h"

}  // namespace avx2

#pragma GCC pop_options

bool valid_sse2(std::string_view bytes) noexcept {
  return sse2::valid(bytes);
}

__attribute__((target("avx2"))) bool valid_avx2(std::string_view bytes) noexcept {
  return avx2::valid(bytes);
}

bool have_avx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

#else

bool valid_sse2(std::string_view bytes) noexcept {
  return valid_by_bytes(bytes);
}
bool valid_avx2(std::string_view bytes) noexcept {
  return valid_by_bytes(bytes);
}
bool have_avx2() noexcept {
  return false;
}

#endif

}  // namespace converter::utf8_check
