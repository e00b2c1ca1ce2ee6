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
// the phase with IoError: the files before it are complete, and no later file is touched. A file
// is written beside its name and put in its place in one step, so that a failure or a kill leaves
// the name as it was; only a link, a file with several names or a device is written where it is,
// and keeps only whole lines after a failed write. A name that is not a plain file name, or that
// reaches a source file or a file already written by this call, is refused before anything is
// written.
std::optional<ReadError> write_files(const Collector& collector);

}  // namespace converter::formats::tessaro
