#pragma once

// Text work on UTF-8: the strict check, lossy decoding, letter case as file systems fold it, digit
// groups.

#include <cstdint>
#include <string>
#include <string_view>

namespace converter {

// Strict UTF-8: overlong forms, surrogates and values above U+10FFFF are invalid.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, each maximal invalid part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

// `text` with letters in their lower-case form, as file systems that ignore letter case compare
// names: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters. Everything else, invalid
// parts included, stays as it is.
std::string fold_case(std::string_view text);

// `number` in decimal with `separator` between each three digits from the right: 49626 with '.'
// gives "49.626".
std::string group_digits(std::uint64_t number, char separator);

}  // namespace converter
