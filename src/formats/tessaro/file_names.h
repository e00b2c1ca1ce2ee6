#pragma once

// The names of the files a run reads and writes.

#include <string_view>

namespace converter::formats::tessaro {

// A source file's name ends so, and does not begin as a summary file's does.
inline constexpr std::string_view k_source_suffix = ".txt";
// "<prefix>_<mandantennummer>_<abrechnungszeitraum>.<extension>"; pending files begin so too.
inline constexpr std::string_view k_summary_prefix = "Zusammenfassung";
// The extension of the summary files when the last source file read had none.
inline constexpr std::string_view k_default_extension = "txt";

}  // namespace converter::formats::tessaro
