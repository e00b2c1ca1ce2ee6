// Preparing, adding and filling one source file (source_reader.h).

#include "formats/tessaro/source_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "base/bytes.h"
#include "base/text.h"
#include "formats/tessaro/line_format.h"
#include "formats/tessaro/log_target.h"
#include "platform/file.h"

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

// The texts of `key` in `text`, the file.
LineKey texts_of(std::string_view text, const PreparedFile::Key& key) noexcept {
  LineKey texts;
  const char* line = text.data() + key.start;
  for (std::size_t field = 0; field < k_key_size; ++field) {
    texts[field] = std::string_view(line + key.texts[field].start, key.texts[field].length);
  }
  return texts;
}

__extension__ using Wide = unsigned __int128;

// A key none of whose texts is longer than a word, as those words (zero past each text's end)
// and the texts' sizes: the form most keys have, compared and indexed without reading the texts
// again.
struct ShortKey {
  std::array<std::uint64_t, k_key_size> words;
  std::uint64_t sizes = 0;

  static constexpr std::uint64_t k_long = ~std::uint64_t{0};

  // The short form of `key`, a key of a line in `text`, where it has one.
  static std::optional<ShortKey> of(std::string_view text, const LineKey& key) noexcept {
    ShortKey form;
    const char* const end = text.data() + text.size();
    for (std::size_t field = 0; field < k_key_size; ++field) {
      const std::string_view part = key[field];
      const std::size_t size = part.size();
      if (size > 8) return std::nullopt;
      std::uint64_t word = 0;
      if (size == 8) {
        word = load_word<8>(part.data());
      } else if (end - part.data() >= 8) {
        word = load_word<8>(part.data()) & ((std::uint64_t{1} << (size * 8)) - 1);
      } else if (size != 0) {
        word = tail_word(part.data(), size);
      }
      form.words[field] = word;
      form.sizes |= std::uint64_t{size} << (field * 8);
    }
    return form;
  }

  // Where the key lies in the file's own index: the words taken two at a time, each pair folded
  // in one wide product, which is short to work out; the collector's hash is worked out once for
  // each of the file's keys.
  std::uint64_t index_hash() const noexcept {
    constexpr std::uint64_t k_factors[] = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL,
                                           0x165667B19E3779F9ULL, 0xD6E8FEB86659FD93ULL};
    static_assert(k_key_size <= std::size(k_factors));
    std::uint64_t h = 0;
    for (std::size_t field = 0; field < k_key_size; field += 2) {
      const std::uint64_t a = words[field] ^ k_factors[field] ^ (field == 0 ? sizes : 0);
      const std::uint64_t b =
          (field + 1 < k_key_size ? words[field + 1] : sizes) ^ k_factors[field + 1];
      const auto product = static_cast<Wide>(a) * b;
      h ^= static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }
    return h;
  }
};

bool same_key(const PreparedFile::Key& known, const ShortKey& form) noexcept {
  if (known.sizes != form.sizes) return false;
  for (std::size_t field = 0; field < k_key_size; ++field) {
    if (known.words[field] != form.words[field]) return false;
  }
  return true;
}

// The place in prepared.keys of the key of the line at `start`, added when it is new.
std::uint32_t key_place(PreparedFile& prepared, std::string_view text, std::size_t start,
                        const LineKey& key) {
  auto add = [&](std::uint64_t hash, const ShortKey* form) {
    PreparedFile::Key added{
        .start = start, .texts = {}, .words = {}, .sizes = ShortKey::k_long, .hash = hash};
    if (form != nullptr) {
      added.words = form->words;
      added.sizes = form->sizes;
    }
    const char* line = text.data() + start;
    for (std::size_t field = 0; field < k_key_size; ++field) {
      added.texts[field] = {static_cast<std::uint32_t>(key[field].data() - line),
                            static_cast<std::uint32_t>(key[field].size())};
    }
    prepared.keys.push_back(added);
    // As for the lines (prepare): the keys a few places on, for the next ones added.
    prefetch_for_write(prepared.keys.data() + prepared.keys.size(), 2 * sizeof(PreparedFile::Key));
    return static_cast<std::uint32_t>(prepared.keys.size() - 1);
  };
  if (const std::optional<ShortKey> form = ShortKey::of(text, key)) {
    return prepared.key_index.find_or_add(
        form->index_hash(),
        [&](std::uint32_t place) { return same_key(prepared.keys[place], *form); },
        [&] { return add(hash_key(key), &*form); });
  }
  const std::uint64_t hash = hash_key(key);
  return prepared.key_index.find_or_add(
      hash,
      [&](std::uint32_t place) {
        if (prepared.keys[place].sizes != ShortKey::k_long) return false;
        const LineKey known = texts_of(text, prepared.keys[place]);
        for (std::size_t field = 0; field < k_key_size; ++field) {
          if (!same_text(known[field], key[field])) return false;
        }
        return true;
      },
      [&] { return add(hash, nullptr); });
}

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
  prepared.keys.clear();
  prepared.key_index.clear();
  const std::string_view text = prepared.text;
  // Lines or fields too long for the compact form are cut again when the file is added.
  bool compact = text.size() <= std::numeric_limits<std::uint32_t>::max();
  constexpr std::size_t k_lines_ahead = 32;
  for_each_line_and_key(text, [&](std::string_view line, const std::optional<LineKey>& key) {
    if (!key) {
      prepared.invalid_line = line;
      return false;
    }
    if (compact && prepared.lines.size() < PreparedFile::k_max_lines) {
      const auto start = static_cast<std::size_t>(line.data() - text.data());
      const std::uint32_t place = key_place(prepared, text, start, *key);
      // The list was last read by the thread that copied the lines of another file: its memory
      // is fetched for writing some way ahead of the end (large corpus on four cores 7 % faster).
      prefetch_for_write(prepared.lines.data() + prepared.lines.size(),
                         k_lines_ahead * sizeof(PreparedFile::Line));
      prepared.lines.push_back(
          PreparedFile::Line{start, static_cast<std::uint32_t>(line.size()), place});
      PreparedFile::Key& counted = prepared.keys[place];
      counted.bytes += line.size() + k_summary_line_end.size();
      ++counted.count;
    } else {
      compact = false;
    }
    return true;
  });
  if (!compact) {
    prepared.lines.clear();
    prepared.keys.clear();
  }
  // fill_prepared may need no memory.
  prepared.cursors.reserve(prepared.keys.size());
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
    prepared.keys = {};
    prepared.key_index = KeyIndex();
    prepared.cursors = {};
  }
}

void fill_prepared(PreparedFile& prepared) noexcept {
  if (prepared.filled) return;
  // Where each key's next line goes: a piece of its room and the place in it.
  using Cursor = PreparedFile::Cursor;
  std::vector<Cursor>& cursors = prepared.cursors;
  cursors.clear();
  for (const PreparedFile::Key& key : prepared.keys) cursors.push_back(Cursor{key.room, 0});
  const char* text = prepared.text.data();
  const std::size_t lines = prepared.lines.size();
  constexpr std::size_t k_ahead = 8;
  for (std::size_t i = 0; i < lines; ++i) {
    const PreparedFile::Line& line = prepared.lines[i];
    if (i + k_ahead < lines) {
      // Where a line some way ahead goes, its first and its last byte, fetched now: the lines go
      // to as many places as the file has keys, and every store to memory not yet in the cache
      // would wait for it. The room was last read by the thread that wrote it out (30-34 ns a
      // line on four cores with the room fetched for reading, 18-23 for writing).
      const PreparedFile::Line& ahead = prepared.lines[i + k_ahead];
      const Cursor& later = cursors[ahead.key];
      const char* to = prepared.room[later.piece].data() + later.offset;
      prefetch_for_write(to);
      prefetch_for_write(to, ahead.length + 1);
    }
    Cursor& at = cursors[line.key];
    std::span<char> piece = prepared.room[at.piece];
    const std::size_t needed = std::size_t{line.length} + k_summary_line_end.size();
    if (piece.size() - at.offset >= needed) {
      char* out = piece.data() + at.offset;
      copy_entry(out, std::string_view(text + line.start, line.length));
      std::memcpy(out + line.length, k_summary_line_end.data(), k_summary_line_end.size());
      at.offset += needed;
      if (at.offset == piece.size()) {
        ++at.piece;
        at.offset = 0;
      }
      continue;
    }
    // The line runs on into the key's next piece, its line end perhaps too.
    const std::string_view parts[] = {std::string_view(text + line.start, line.length),
                                      k_summary_line_end};
    for (std::string_view part : parts) {
      while (!part.empty()) {
        piece = prepared.room[at.piece];
        const std::size_t take = std::min(part.size(), piece.size() - at.offset);
        std::memcpy(piece.data() + at.offset, part.data(), take);
        part.remove_prefix(take);
        at.offset += take;
        if (at.offset == piece.size()) {
          ++at.piece;
          at.offset = 0;
        }
      }
    }
  }
  prepared.filled = true;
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
    // The reader's own record of what it met; the reading phase then reports the error it
    // returns with the same text, so a file that cannot be read shows it twice, on purpose.
    log::warn(k_log_target, "    Error while reading file, skipping it: {}",
              prepared.error->labelled());
    return ReadError(std::move(*prepared.error));
  }
  if (prepared.invalid_line) return ReadError(InvalidLine{std::string(*prepared.invalid_line)});

  std::uint64_t count = 0;
  const std::string_view text = prepared.text;
  prepared.room.clear();
  prepared.filled = true;
  if (!prepared.lines.empty() || text.empty()) {
    // Each key looked up once, in the order of its first line, so that new groups come in the
    // order of their first entry; each group gives room for the file's lines of its key, which
    // are copied there later, on any thread.
    std::vector<PreparedFile::Key>& keys = prepared.keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      PreparedFile::Key& key = keys[i];
      if (i + 4 < keys.size()) {
        // The line of a key some way ahead, which another thread read: fetched now.
        __builtin_prefetch(text.data() + keys[i + 4].start);
        collector.prefetch(keys[i + 4].hash);
      }
      EntryList& list = collector.list_for(texts_of(text, key), key.hash);
      key.room = prepared.room.size();
      list.reserve(key.bytes, key.count, prepared.room);
    }
    prepared.filled = prepared.lines.empty();
    count = prepared.lines.size();
  } else {
    for_each_line(text, [&](std::string_view line) {
      collector.list_for(key_of_data_line(line)).append(line);
      ++count;
      return true;
    });
  }
  log::info(k_log_target, "    Found {} entries", count);
  return std::nullopt;
}

}  // namespace converter::formats::tessaro
