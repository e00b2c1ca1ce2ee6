#pragma once

// The reading phase: every source file below the working directory into the collector.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "formats/collector.h"
#include "formats/read_error.h"
#include "formats/source_registry.h"

namespace converter::formats {

// What the reading phase hands to the writing phase besides the groups.
struct ReadResult {
  std::optional<std::string> extension;  // of the last file read successfully, if it had one
};

// Walks ".", reads every file whose name ends in ".txt" and does not begin with "Zusammenfassung",
// logs a warning for each file that cannot be used and goes on, then logs the totals and one line
// per group. Every file opened as a source is noted in `sources`. Fails only when memory runs
// out, on either thread: then IoError of kind OutOfMemory, at once, without the totals, since the
// entries collected would be incomplete. `after_each_file`, if given, is called on this thread
// after each file's entries were added; it may throw std::bad_alloc.
Expected<ReadResult, ReadError> read_files(
    Collector& collector, SourceRegistry& sources,
    const std::function<void(Collector&)>& after_each_file = {});

// The part of a file name after its last dot; none when there is no dot, when the only dot starts
// the name, or for "..".
std::optional<std::string> extension_of(std::string_view name);

// Whether a file of this name is read as a source file.
bool is_source_name(std::string_view name) noexcept;

}  // namespace converter::formats
