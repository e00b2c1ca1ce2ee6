#include "formats/tessaro/source_reader.h"

#include <new>

#include "base/text.h"
#include "formats/log.h"
#include "formats/tessaro/line_format.h"
#include "platform/platform.h"

namespace converter::formats::tessaro {

namespace {

std::optional<io::Error> load(Expected<platform::File, io::Error>& file, PreparedFile& prepared) {
  if (!file) return file.error();
  if (auto id = platform::identity(*file)) prepared.identity = *id;
  ByteBuffer& buffer = prepared.text;
  try {
    if (auto error = platform::read_to_end(*file, buffer)) return error;
  } catch (const std::bad_alloc&) {
    buffer.release();
    return io::Error::custom(io::ErrorKind::OutOfMemory, "not enough memory to read the file");
  }
  file->close();
  if (!is_valid_utf8(buffer.view())) {
    return io::Error::custom(io::ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  return std::nullopt;
}

}  // namespace

void prepare_source_file(Expected<platform::File, io::Error> opened, PreparedFile& prepared) {
  prepared.error.reset();
  prepared.identity.reset();
  prepared.invalid_line.reset();
  prepared.text.set_size(0);
  if (auto error = load(opened, prepared)) {
    prepared.error = std::move(error);
    return;
  }
  for_each_line(prepared.text.view(), [&](std::string_view line) {
    if (is_data_line(line)) return true;
    prepared.invalid_line = line;
    return false;
  });
}

std::optional<ReadError> SourceReader::read_source_file(Collector& collector,
                                                        const std::filesystem::path& path) {
  return read_source_file(collector, platform::open_for_reading(path), path);
}

std::optional<ReadError> SourceReader::read_source_file(Collector& collector,
                                                        Expected<platform::File, io::Error> opened,
                                                        const std::filesystem::path& path) {
  prepare_source_file(std::move(opened), m_prepared);
  return add_prepared(collector, m_prepared, path);
}

std::optional<ReadError> SourceReader::add_prepared(Collector& collector, PreparedFile& prepared,
                                                    const std::filesystem::path& path) {
  if (prepared.identity) collector.note_source(*prepared.identity, path);
  if (prepared.error) {
    log::warn(log::Target::tessaro, "    Error while reading file, skipping it: {}",
              prepared.error->labelled());
    return ReadError(std::move(*prepared.error));
  }
  if (prepared.invalid_line) return ReadError(InvalidLine{std::string(*prepared.invalid_line)});

  std::uint64_t count = 0;
  for_each_line(prepared.text.view(), [&](std::string_view line) {
    LineKey key = key_of_data_line(line);
    collector.list_for(key.mandantennummer, key.abrechnungszeitraum).append(line);
    ++count;
    return true;
  });
  log::info(log::Target::tessaro, "    Found {} entries", count);
  return std::nullopt;
}

}  // namespace converter::formats::tessaro
