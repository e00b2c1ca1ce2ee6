#pragma once

// The strict UTF-8 check (is_valid_utf8 in text.h) in each of its forms, so that tests can hold
// every form against the byte-by-byte one. Overlong forms, surrogates, values above U+10FFFF and
// sequences cut short by the end of the bytes are invalid in all of them.

#include <string_view>

namespace converter::utf8_check {

// One byte at a time, eight at a time over ASCII.
bool valid_by_bytes(std::string_view bytes) noexcept;

// Sixteen bytes at a time with SSE2 (every x86-64 processor has it); the byte-by-byte form where
// the build is not for x86-64.
bool valid_sse2(std::string_view bytes) noexcept;

// Thirty-two bytes at a time with AVX2; only where have_avx2().
bool valid_avx2(std::string_view bytes) noexcept;

// Whether this processor runs AVX2 code, asked once.
bool have_avx2() noexcept;

}  // namespace converter::utf8_check
