#pragma once

// The Tessaro source format: UTF-8 text of data lines, each at least 13 semicolon-separated
// fields, keyed by its first and seventh field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "formats/group_key.h"

namespace converter::formats::tessaro {

// The fields that make a line's key, by number (the first is 1), with their names as the
// statistics show them: the lines of one key make one group, and one summary file.
struct KeyField {
  std::size_t number;
  std::string_view name;
};
inline constexpr std::array<KeyField, 2> k_key_fields{{
    {1, "Mandantennummer"},
    {7, "Abrechnungszeitraum"},
}};
inline constexpr std::size_t k_key_size = k_key_fields.size();
static_assert(k_key_size <= GroupKey::k_max_fields);

// A data line has at least this many fields; each key field is one of those before the last, so
// that every data line has it, ended by a semicolon.
inline constexpr std::size_t k_least_fields = 13;
static_assert([] {
  for (const KeyField& field : k_key_fields) {
    if (field.number < 1 || field.number > k_least_fields - 1) return false;
  }
  return true;
}());

// What ends every line of a summary file.
inline constexpr std::string_view k_summary_line_end = "\r\n";

inline constexpr std::array<std::string_view, k_key_size> k_key_names = [] {
  std::array<std::string_view, k_key_size> names;
  for (std::size_t field = 0; field < k_key_size; ++field) names[field] = k_key_fields[field].name;
  return names;
}();
// The groups of this format, for its collector.
inline constexpr GroupShape k_group_shape{k_key_names, k_summary_line_end};

// Calls `f(line)` for every line of `text`, in order, until it returns false. A line ends at LF;
// one CR right before the LF belongs to the line end, any other CR to the line. A line end at the
// very end of the text does not begin another, empty line. Returns false when `f` stopped early.
// The line that begins at `p` and ends at the line feed `lf` (nullptr: at `end`), without its
// line end; `p` is moved past it.
inline std::string_view line_from(const char*& p, const char* end, const char* lf) noexcept {
  const char* begin = p;
  if (lf == nullptr) {
    p = end;
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
  }
  p = lf + 1;
  const char* line_end = (lf != begin && lf[-1] == '\r') ? lf - 1 : lf;
  return std::string_view(begin, static_cast<std::size_t>(line_end - begin));
}

template <typename F>
bool for_each_line(std::string_view text, F&& f) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    const std::string_view line = line_from(p, end, find_byte(p, end, '\n'));
    if (!f(line)) return false;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text);

// The texts of a line's key fields, in the order of k_key_fields.
using LineKey = std::array<std::string_view, k_key_size>;

// The semicolons that tell the common data line (i = 1, j = 7 below): every data line has them.
inline constexpr std::size_t k_quick_semicolons = k_least_fields - 1;
// The last key field: the semicolons up to its own end the key fields.
inline constexpr std::size_t k_last_key_field = [] {
  std::size_t last = 0;
  for (const KeyField& field : k_key_fields) last = field.number > last ? field.number : last;
  return last;
}();

// The key of `line` when it is a data line: there are fields i and j, j >= i + 6, where field i
// ends in an ASCII digit, field j is exactly eight ASCII digits, and the line has at least j + 6
// fields. The key is the key fields whichever pair fits. The common line (i = 1, j = 7) is told
// from the places of its first twelve semicolons, found sixteen bytes at a time; any other goes
// to parse_data_line_by_fields.
std::optional<LineKey> parse_data_line(std::string_view line) noexcept;

// The same, given the number of semicolons in `line`, `found`, counted up to k_quick_semicolons,
// and the places of the first k_last_key_field of them (find_line_feed_and_places).
std::optional<LineKey> parse_data_line(std::string_view line, const std::uint32_t* places,
                                       std::size_t found) noexcept;

// As for_each_line, with each line's parse_data_line: `f(line, key)`. A line's end and the
// semicolons that tell the common data line are found in one pass over its bytes.
template <typename F>
bool for_each_line_and_key(std::string_view text, F&& f) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::uint32_t places[k_last_key_field];
  while (p != end) {
    std::size_t found = 0;
    const char* lf =
        find_line_feed_and_places(p, end, ';', places, k_last_key_field, k_quick_semicolons, found);
    const std::string_view line = line_from(p, end, lf);
    if (!f(line, parse_data_line(line, places, found))) return false;
  }
  return true;
}

// The same rule, field by field, one pass over the bytes: what decides every line that the quick
// test does not.
std::optional<LineKey> parse_data_line_by_fields(std::string_view line) noexcept;

// The key of a line already known to be a data line; cheaper than testing it again.
LineKey key_of_data_line(std::string_view line) noexcept;

}  // namespace converter::formats::tessaro
