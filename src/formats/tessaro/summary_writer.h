#pragma once

// The writing phase: one summary file per group, in the working directory.

#include <optional>
#include <string>

#include "formats/collector.h"
#include "formats/read_error.h"

namespace converter::formats::tessaro {

// "Zusammenfassung_<mandantennummer>_<abrechnungszeitraum>.<extension or txt>", the key's texts
// unchanged.
std::string summary_file_name(const GroupKey& key, const std::optional<std::string>& extension);

// Writes every group's entries, each followed by CR LF, to its summary file, replacing a file of
// that name, in the collector's group order. The first file that cannot be opened or written ends
// the phase with IoError: the files before it are complete, the one that failed holds at most a
// prefix of its content, and no later file is touched. A name that is not a plain file name, or
// that reaches a file already written by this call, is refused the same way.
std::optional<ReadError> write_files(const Collector& collector);

}  // namespace converter::formats::tessaro
