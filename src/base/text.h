#pragma once

#include <string>
#include <string_view>

namespace converter {

// Strict UTF-8: overlong forms, surrogates and values above U+10FFFF are invalid.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, each maximal invalid part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace converter
