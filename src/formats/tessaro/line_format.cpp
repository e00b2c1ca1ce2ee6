// Cutting text into lines and the data-line test of the Tessaro format (line_format.h).

#include "formats/tessaro/line_format.h"

#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace converter::formats::tessaro {

const char* find_line_feed(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, feed)));
    if (found != 0) return p + __builtin_ctz(found);
  }
#endif
  for (; p != end; ++p) {
    if (*p == '\n') return p;
  }
  return nullptr;
}

namespace {

constexpr std::size_t k_period_digits = 8;
constexpr std::size_t k_fields_after_period = 6;
constexpr std::size_t k_min_distance = 6;

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

bool is_period(std::string_view field) noexcept {
  if (field.size() != k_period_digits) return false;
  for (char c : field) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

std::optional<LineKey> parse_data_line_by_fields(std::string_view line) noexcept {
  // The smallest field number ending in a digit and the smallest period field at least six fields
  // after it make the best pair: any other fitting pair needs at least as many fields. Fields are
  // short, so a plain loop over the bytes beats a search call per field.
  LineKey key;
  std::size_t digit_field = 0;   // i, 0 while none
  std::size_t period_field = 0;  // j, 0 while none
  std::size_t field = 1;
  const char* p = line.data();
  const char* const end = p + line.size();
  const char* field_start = p;
  for (;; ++p) {
    if (p != end && *p != ';') continue;
    std::string_view text(field_start, static_cast<std::size_t>(p - field_start));
    if (field == 1) key.mandantennummer = text;
    if (field == 7) key.abrechnungszeitraum = text;
    if (period_field != 0) {
      if (field >= period_field + k_fields_after_period) return key;
    } else if (digit_field == 0) {
      if (!text.empty() && is_digit(text.back())) digit_field = field;
    } else if (field >= digit_field + k_min_distance && is_period(text)) {
      period_field = field;
    }
    if (p == end) return std::nullopt;
    ++field;
    field_start = p + 1;
  }
}

namespace {

constexpr std::size_t k_quick_semicolons = 12;  // a line of 13 fields or more has them

// The places of the first k_quick_semicolons semicolons of `line`; false when it has fewer.
bool first_semicolons(std::string_view line, std::uint32_t* places) noexcept {
  const char* p = line.data();
  const std::size_t size = line.size();
  std::size_t found = 0;
#if defined(__SSE2__)
  const __m128i semicolon = _mm_set1_epi8(';');
  for (std::size_t offset = 0; offset < size; offset += 16) {
    __m128i block;
    unsigned mask_limit = 0xFFFF;
    if (size - offset >= 16) {
      block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
    } else {
      // The end of the line may be the end of the memory: its last bytes are copied.
      alignas(16) char tail[16] = {};
      std::memcpy(tail, p + offset, size - offset);
      block = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      mask_limit = (1u << (size - offset)) - 1;
    }
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, semicolon))) & mask_limit;
    while (mask != 0) {
      places[found++] =
          static_cast<std::uint32_t>(offset + static_cast<unsigned>(__builtin_ctz(mask)));
      if (found == k_quick_semicolons) return true;
      mask &= mask - 1;
    }
  }
#else
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != ';') continue;
    places[found++] = static_cast<std::uint32_t>(i);
    if (found == k_quick_semicolons) return true;
  }
#endif
  return false;
}

}  // namespace

std::optional<LineKey> parse_data_line(std::string_view line) noexcept {
  std::uint32_t places[k_quick_semicolons];
  if (line.size() <= std::numeric_limits<std::uint32_t>::max() && first_semicolons(line, places)) {
    // Field 1 ends in a digit and field 7 is a period: i = 1 and j = 7 are the smallest pair,
    // and the thirteen fields it needs are there.
    std::string_view first(line.data(), places[0]);
    std::string_view seventh(line.data() + places[5] + 1, places[6] - places[5] - 1);
    if (!first.empty() && is_digit(first.back()) && is_period(seventh)) {
      return LineKey{first, seventh};
    }
  }
  return parse_data_line_by_fields(line);
}

LineKey key_of_data_line(std::string_view line) noexcept {
  LineKey key;
  std::size_t field = 1;
  const char* field_start = line.data();
  for (const char* p = line.data();; ++p) {
    if (*p != ';') continue;  // a data line has more than seven fields: a semicolon comes
    if (field == 1)
      key.mandantennummer =
          std::string_view(field_start, static_cast<std::size_t>(p - field_start));
    if (field == 7) {
      key.abrechnungszeitraum =
          std::string_view(field_start, static_cast<std::size_t>(p - field_start));
      return key;
    }
    ++field;
    field_start = p + 1;
  }
}

}  // namespace converter::formats::tessaro
