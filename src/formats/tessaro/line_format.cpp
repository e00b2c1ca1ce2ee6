// The data-line test of the Tessaro format and the key it takes from a line (line_format.h).

#include "formats/tessaro/line_format.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace converter::formats::tessaro {

namespace {

constexpr std::size_t k_period_digits = 8;
constexpr std::size_t k_fields_after_period = 6;
constexpr std::size_t k_min_distance = 6;

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

bool is_period(std::string_view field) noexcept {
  static_assert(k_period_digits == 8, "the eight bytes are tested as one word");
  if (field.size() != k_period_digits) return false;
  // Every byte of the word from '0' to '9': neither below '0' nor, with 0x46 added, above 0x7F
  // (no byte carries into the next: each is 0x00-0xFF and at most 0x7F is added or taken).
  const std::uint64_t word = load_word<8>(field.data());
  constexpr std::uint64_t k_high = 0x8080808080808080ULL;
  const std::uint64_t below = (word | k_high) - 0x3030303030303030ULL;  // high bit off: < '0'
  const std::uint64_t above = word + 0x4646464646464646ULL;             // high bit on: > '9'
  return ((~below | above | word) & k_high) == 0;
}

// Notes `text`, field `field` of a line, where it is a key field.
void note_key_field(LineKey& key, std::size_t field, std::string_view text) noexcept {
  for (std::size_t i = 0; i < k_key_size; ++i) {
    if (k_key_fields[i].number == field) key[i] = text;
  }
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
    note_key_field(key, field, text);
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

std::optional<LineKey> parse_data_line(std::string_view line, const std::uint32_t* places,
                                       std::size_t found) noexcept {
  if (found == k_quick_semicolons && line.size() <= std::numeric_limits<std::uint32_t>::max()) {
    // Field n (from 1) of the first k_quick_semicolons, each ended by its semicolon.
    auto field = [&](std::size_t n) {
      const std::size_t begin = n == 1 ? 0 : places[n - 2] + 1;
      return std::string_view(line.data() + begin, places[n - 1] - begin);
    };
    // Field 1 ends in a digit and field 7 is a period: i = 1 and j = 7 are the smallest pair,
    // and the thirteen fields it needs are there.
    const std::string_view first = field(1);
    if (!first.empty() && is_digit(first.back()) && is_period(field(7))) {
      // Made whole in one expression: a key filled field by field is built on the stack and
      // copied, which stalls the loads that read it back.
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return LineKey{field(k_key_fields[I].number)...};
      }
      (std::make_index_sequence<k_key_size>{});
    }
  }
  return parse_data_line_by_fields(line);
}

std::optional<LineKey> parse_data_line(std::string_view line) noexcept {
  std::uint32_t places[k_quick_semicolons];
  std::size_t found = 0;
  if (line.size() <= std::numeric_limits<std::uint32_t>::max()) {
    found = find_places(line, ';', places, k_quick_semicolons);
  }
  return parse_data_line(line, places, found);
}

LineKey key_of_data_line(std::string_view line) noexcept {
  LineKey key;
  std::size_t field = 1;
  const char* field_start = line.data();
  for (const char* p = line.data();; ++p) {
    if (*p != ';') continue;  // a data line has a semicolon after every key field
    note_key_field(key, field,
                   std::string_view(field_start, static_cast<std::size_t>(p - field_start)));
    if (field == k_last_key_field) return key;
    ++field;
    field_start = p + 1;
  }
}

}  // namespace converter::formats::tessaro
