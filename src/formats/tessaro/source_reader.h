#pragma once

// Reading one source file into the collector: the whole file or nothing.

#include <filesystem>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "formats/collector.h"
#include "formats/read_error.h"

namespace converter::formats::tessaro {

// Keeps its read buffer from one file to the next; use one per run.
class SourceReader {
 public:
  // Adds every line of the file at `path` to the collector when all of them are data lines, and
  // logs their number. Otherwise adds nothing and returns why: IoError when the file cannot be read
  // as UTF-8 text (after logging a warning), InvalidLine with the first line that is not a data
  // line.
  std::optional<ReadError> read_source_file(Collector& collector,
                                            const std::filesystem::path& path);

 private:
  ByteBuffer m_buffer;
};

}  // namespace converter::formats::tessaro
