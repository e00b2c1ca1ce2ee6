#pragma once

// Reading one source file into the collector: the whole file or nothing.

#include <filesystem>
#include <optional>
#include <string>

#include "base/byte_buffer.h"
#include "formats/collector.h"
#include "formats/read_error.h"
#include "platform/platform.h"

namespace converter::formats::tessaro {

// Keeps its read buffer from one file to the next; use one per run.
class SourceReader {
 public:
  // Adds every line of the source file to the collector when all of them are data lines, and
  // logs their number. Otherwise adds nothing and returns why: IoError when the file cannot be
  // opened or read as UTF-8 text (after logging a warning), InvalidLine with the first line that
  // is not a data line. `opened` is the file as its directory opened it, or why it could not be;
  // `path` is where it was found. Every file opened is noted in the collector as a source.
  std::optional<ReadError> read_source_file(Collector& collector,
                                            Expected<platform::File, io::Error> opened,
                                            const std::filesystem::path& path);

  // The same for a file opened by its path.
  std::optional<ReadError> read_source_file(Collector& collector,
                                            const std::filesystem::path& path);

 private:
  ByteBuffer m_buffer;
};

}  // namespace converter::formats::tessaro
