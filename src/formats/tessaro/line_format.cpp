#include "formats/tessaro/line_format.h"

namespace converter::formats::tessaro {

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

std::optional<LineKey> parse_data_line(std::string_view line) noexcept {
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
