#include "formats/tessaro/source_reader.h"

#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "base/text.h"
#include "formats/log.h"
#include "formats/tessaro/line_format.h"
#include "platform/platform.h"

namespace converter::formats::tessaro {

namespace {

// Reads the file into `room` when it fits there, else into `prepared.own`.
std::optional<io::Error> read_text(platform::File& file, std::optional<std::uint64_t> size,
                                   std::span<char> room, PreparedFile& prepared) {
  ByteBuffer& own = prepared.own;
  own.set_size(0);
  if (size && *size < room.size()) {
    auto got = platform::read_into(file, room.data(), room.size(), true);
    if (!got) return std::move(got.error());
    if (*got < room.size()) {
      prepared.text = std::string_view(room.data(), *got);
      return std::nullopt;
    }
    // The file grew after it was opened: the rest goes after a copy of what was read.
    own.reserve(*got);
    std::memcpy(own.data(), room.data(), *got);
    own.set_size(*got);
    size.reset();
  }
  if (auto error = platform::read_to_end(file, own, size)) return error;
  prepared.text = own.view();
  return std::nullopt;
}

std::optional<io::Error> load(Expected<platform::File, io::Error>& file,
                              const std::optional<platform::FileStatus>& status,
                              std::span<char> room, PreparedFile& prepared) {
  if (!file) return file.error();
  std::optional<std::uint64_t> size;
  if (status) {
    prepared.identity = status->identity;
    size = status->size;
  }
  if (auto error = read_text(*file, size, room, prepared)) return error;
  file->close();
  if (!is_valid_utf8(prepared.text)) {
    return io::Error::custom(io::ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  return std::nullopt;
}

}  // namespace

namespace {

void prepare(Expected<platform::File, io::Error>& opened,
             const std::optional<platform::FileStatus>& status, std::span<char> room,
             PreparedFile& prepared) {
  prepared.identity.reset();
  prepared.invalid_line.reset();
  prepared.text = {};
  if (auto error = load(opened, status, room, prepared)) {
    prepared.text = {};
    prepared.error = std::move(error);
    return;
  }
  prepared.lines.clear();
  const std::string_view text = prepared.text;
  // Lines or fields too long for the compact form are cut again when the file is added.
  bool compact = text.size() <= std::numeric_limits<std::uint32_t>::max();
  for_each_line(text, [&](std::string_view line) {
    std::optional<LineKey> key = parse_data_line(line);
    if (!key) {
      prepared.invalid_line = line;
      return false;
    }
    if (compact && prepared.lines.size() < PreparedFile::k_max_lines) {
      prepared.lines.push_back(PreparedFile::Line{
          static_cast<std::size_t>(line.data() - text.data()),
          static_cast<std::uint32_t>(line.size()),
          static_cast<std::uint32_t>(key->mandantennummer.size()),
          static_cast<std::uint32_t>(key->abrechnungszeitraum.data() - line.data()),
          static_cast<std::uint32_t>(key->abrechnungszeitraum.size()),
          Collector::hash_of(key->mandantennummer, key->abrechnungszeitraum)});
    } else {
      compact = false;
    }
    return true;
  });
  if (!compact) prepared.lines.clear();
}

}  // namespace

void prepare_source_file(Expected<platform::File, io::Error> opened,
                         const std::optional<platform::FileStatus>& status, PreparedFile& prepared,
                         std::span<char> room) noexcept {
  prepared.error.reset();
  prepared.out_of_memory = false;
  try {
    try {
      prepare(opened, status, room, prepared);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      prepared.error = io::Error::custom(io::ErrorKind::Uncategorized, e.what());
    } catch (...) {
      prepared.error =
          io::Error::custom(io::ErrorKind::Uncategorized, "the file could not be read");
    }
  } catch (...) {
    // Out of memory, perhaps while making another error: nothing here may need more.
    prepared.error.reset();
    prepared.out_of_memory = true;
  }
  if (prepared.error || prepared.out_of_memory) {
    prepared.invalid_line.reset();
    prepared.text = {};
  }
  if (prepared.out_of_memory) {
    prepared.own.release();
    prepared.lines = {};
  }
}

std::optional<ReadError> SourceReader::read_source_file(Collector& collector,
                                                        SourceRegistry& sources,
                                                        const std::filesystem::path& path) {
  platform::FileStatus status;
  auto opened = platform::open_for_reading(path, &status);
  prepare_source_file(std::move(opened), opened ? std::optional(status) : std::nullopt, m_prepared);
  return add_prepared(collector, sources, m_prepared, path);
}

std::optional<ReadError> SourceReader::add_prepared(Collector& collector, SourceRegistry& sources,
                                                    PreparedFile& prepared,
                                                    const std::filesystem::path& path) {
  if (prepared.identity) sources.note(*prepared.identity, path);
  // Not a fault of the file: the run cannot go on without it, so it ends.
  if (prepared.out_of_memory) {
    return ReadError(
        io::Error::custom(io::ErrorKind::OutOfMemory, "not enough memory to read the file"));
  }
  if (prepared.error) {
    log::warn(log::Target::tessaro, "    Error while reading file, skipping it: {}",
              prepared.error->labelled());
    return ReadError(std::move(*prepared.error));
  }
  if (prepared.invalid_line) return ReadError(InvalidLine{std::string(*prepared.invalid_line)});

  std::uint64_t count = 0;
  const std::string_view text = prepared.text;
  if (!prepared.lines.empty() || text.empty()) {
    for (const PreparedFile::Line& line : prepared.lines) {
      const char* start = text.data() + line.start;
      collector
          .list_for(std::string_view(start, line.mandantennummer_length),
                    std::string_view(start + line.abrechnungszeitraum_start,
                                     line.abrechnungszeitraum_length),
                    line.hash)
          .append(std::string_view(start, line.length));
    }
    count = prepared.lines.size();
  } else {
    for_each_line(text, [&](std::string_view line) {
      LineKey key = key_of_data_line(line);
      collector.list_for(key.mandantennummer, key.abrechnungszeitraum).append(line);
      ++count;
      return true;
    });
  }
  log::info(log::Target::tessaro, "    Found {} entries", count);
  return std::nullopt;
}

}  // namespace converter::formats::tessaro
