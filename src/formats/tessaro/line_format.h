#pragma once

// The Tessaro source format: UTF-8 text of data lines, each at least 13 semicolon-separated
// fields, keyed by its first and seventh field.

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace converter::formats::tessaro {

// The first line feed in [p, end), or nullptr: sixteen bytes at a time, so that it is as fast
// where the C library's memchr is slow (msvcrt, which the Windows build uses).
const char* find_line_feed(const char* p, const char* end) noexcept;

// Calls `f(line)` for every line of `text`, in order, until it returns false. A line ends at LF;
// one CR right before the LF belongs to the line end, any other CR to the line. A line end at the
// very end of the text does not begin another, empty line. Returns false when `f` stopped early.
template <typename F>
bool for_each_line(std::string_view text, F&& f) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    const char* lf = find_line_feed(p, end);
    std::string_view line;
    if (lf == nullptr) {
      line = std::string_view(p, static_cast<std::size_t>(end - p));
      p = end;
    } else {
      const char* line_end = (lf != p && lf[-1] == '\r') ? lf - 1 : lf;
      line = std::string_view(p, static_cast<std::size_t>(line_end - p));
      p = lf + 1;
    }
    if (!f(line)) return false;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text);

struct LineKey {
  std::string_view mandantennummer;      // field 1
  std::string_view abrechnungszeitraum;  // field 7
};

// The key of `line` when it is a data line: there are fields i and j, j >= i + 6, where field i
// ends in an ASCII digit, field j is exactly eight ASCII digits, and the line has at least j + 6
// fields. The key is fields 1 and 7 whichever pair fits. The common line (i = 1, j = 7) is told
// from the places of its first twelve semicolons, found sixteen bytes at a time; any other goes
// to parse_data_line_by_fields.
std::optional<LineKey> parse_data_line(std::string_view line) noexcept;

// The same rule, field by field, one pass over the bytes: what decides every line that the quick
// test does not.
std::optional<LineKey> parse_data_line_by_fields(std::string_view line) noexcept;

// The key of a line already known to be a data line; cheaper than testing it again.
LineKey key_of_data_line(std::string_view line) noexcept;

}  // namespace converter::formats::tessaro
