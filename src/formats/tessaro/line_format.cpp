#include "formats/tessaro/line_format.h"

namespace converter::formats::tessaro {

namespace {

constexpr std::size_t k_period_digits = 8;
constexpr std::size_t k_fields_after_period = 6;
constexpr std::size_t k_min_distance = 6;

const char* find_byte(const char* p, const char* end, char c) noexcept {
  if (p == end) return nullptr;
  return static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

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
  // after it make the best pair: any other fitting pair needs at least as many fields.
  LineKey key;
  std::size_t digit_field = 0;   // i, 0 while none
  std::size_t period_field = 0;  // j, 0 while none
  std::size_t field = 0;
  const char* p = line.data();
  const char* end = p + line.size();
  for (;;) {
    const char* semicolon = find_byte(p, end, ';');
    const char* field_end = semicolon == nullptr ? end : semicolon;
    std::string_view text(p, static_cast<std::size_t>(field_end - p));
    ++field;
    if (field == 1) key.mandantennummer = text;
    if (field == 7) key.abrechnungszeitraum = text;

    if (period_field != 0) {
      if (field >= period_field + k_fields_after_period) return key;
    } else if (digit_field == 0) {
      if (!text.empty() && is_digit(text.back())) digit_field = field;
    } else if (field >= digit_field + k_min_distance && is_period(text)) {
      period_field = field;
    }

    if (semicolon == nullptr) return std::nullopt;
    p = semicolon + 1;
  }
}

}  // namespace converter::formats::tessaro
