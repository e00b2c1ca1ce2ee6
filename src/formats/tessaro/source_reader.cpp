#include "formats/tessaro/source_reader.h"

#include <new>

#include "base/text.h"
#include "formats/log.h"
#include "formats/tessaro/line_format.h"
#include "platform/platform.h"

namespace converter::formats::tessaro {

namespace {

std::optional<io::Error> load(Expected<platform::File, io::Error>& file,
                              const std::filesystem::path& path, Collector& collector,
                              ByteBuffer& buffer) {
  if (!file) return file.error();
  if (auto id = platform::identity(*file)) collector.note_source(*id, path);
  try {
    if (auto error = platform::read_to_end(*file, buffer)) return error;
  } catch (const std::bad_alloc&) {
    buffer.release();
    return io::Error::custom(io::ErrorKind::OutOfMemory, "not enough memory to read the file");
  }
  if (!is_valid_utf8(buffer.view())) {
    return io::Error::custom(io::ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReadError> SourceReader::read_source_file(Collector& collector,
                                                        const std::filesystem::path& path) {
  return read_source_file(collector, platform::open_for_reading(path), path);
}

std::optional<ReadError> SourceReader::read_source_file(Collector& collector,
                                                        Expected<platform::File, io::Error> opened,
                                                        const std::filesystem::path& path) {
  if (auto error = load(opened, path, collector, m_buffer)) {
    log::warn(log::Target::tessaro, "    Error while reading file, skipping it: {}",
              error->labelled());
    return ReadError(std::move(*error));
  }
  const std::string_view text = m_buffer.view();

  std::optional<std::string_view> invalid;
  for_each_line(text, [&](std::string_view line) {
    if (is_data_line(line)) return true;
    invalid = line;
    return false;
  });
  if (invalid) return ReadError(InvalidLine{std::string(*invalid)});

  std::uint64_t count = 0;
  for_each_line(text, [&](std::string_view line) {
    LineKey key = key_of_data_line(line);
    collector.list_for(key.mandantennummer, key.abrechnungszeitraum).append(line);
    ++count;
    return true;
  });
  log::info(log::Target::tessaro, "    Found {} entries", count);
  return std::nullopt;
}

}  // namespace converter::formats::tessaro
