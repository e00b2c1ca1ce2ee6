#pragma once

// Reading one source file into the collector: the whole file or nothing.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "formats/collector.h"
#include "formats/key_index.h"
#include "formats/read_error.h"
#include "formats/source_registry.h"
#include "formats/tessaro/line_format.h"
#include "platform/file.h"

namespace converter::formats::tessaro {

// A source file read and checked but not yet added: the part of the work that needs neither the
// collector nor the log, so that it can be done on another thread. Its buffer is kept from one
// file to the next.
struct PreparedFile {
  // Where a data line lies in `text`, and which of the file's keys it has.
  struct Line {
    std::size_t start;
    std::uint32_t length;
    std::uint32_t key;  // in `keys`
  };
  // A key of the file, as its first line has it, and its hash for the collector.
  struct Key {
    std::size_t start;  // of that line
    // Where each of the key's texts lies in that line.
    struct Text {
      std::uint32_t start;  // from the line's start
      std::uint32_t length;
    };
    std::array<Text, k_key_size> texts;
    // The texts themselves where none is longer than a word (ShortKey in source_reader.cpp), so
    // that a line's key is told from the file's keys without reading the first line again.
    std::array<std::uint64_t, k_key_size> words;
    std::uint64_t sizes;  // each text's size in a byte of its own; ~0 for a longer key
    std::uint64_t hash;
    std::uint64_t bytes = 0;  // of its lines, each with its line end in the summary
    std::uint64_t count = 0;  // its lines
    std::size_t room = 0;     // where its pieces begin in `room`, once the file is added
  };

  std::optional<io::Error> error;  // the file could not be opened or read as UTF-8 text
  // Memory ran out, even for the error: the main thread makes the error, where running out again
  // ends the run all the same.
  bool out_of_memory = false;
  std::optional<platform::FileIdentity> identity;  // of the file that was opened
  std::optional<std::string_view> invalid_line;    // the first line that is not a data line
  // The file's bytes: in the room handed to prepare_source_file when they fit there, else in `own`.
  std::string_view text;
  ByteBuffer own;
  // Every line of a valid file, for files of up to k_max_lines lines; otherwise empty, and the
  // lines are cut again when they are added.
  std::vector<Line> lines;
  static constexpr std::size_t k_max_lines = std::size_t{1} << 20;
  // The file's different keys in the order of their first line, so that the collector looks each
  // up once per file, and `key_index` over them.
  std::vector<Key> keys;
  KeyIndex key_index;
  // Where the lines go, once the file is added: the pieces of room its keys' lists gave, key by
  // key (EntryList::reserve); `filled` says whether fill_prepared must still copy the lines there.
  std::vector<std::span<char>> room;
  bool filled = true;
  struct Cursor {
    std::size_t piece;
    std::size_t offset;
  };
  std::vector<Cursor> cursors;  // fill_prepared's own, kept for its memory
};

// Reads and checks the file opened as `opened` into `prepared`; `status` is the file's status as
// it was opened, given whenever `opened` holds a file. `room`: memory for the file's bytes, used
// when they fit (it must outlive `prepared.text`). Safe on any thread; throws nothing: a failure,
// running out of memory included (OutOfMemory), is left in `prepared.error`.
void prepare_source_file(Expected<platform::File, io::Error> opened,
                         const std::optional<platform::FileStatus>& status, PreparedFile& prepared,
                         std::span<char> room = {}) noexcept;

// Copies the lines of a file added by add_prepared into the room its groups gave; any thread.
void fill_prepared(PreparedFile& prepared) noexcept;

// Adds the files prepared elsewhere, on the thread that fills the collector.
class SourceReader {
 public:
  // Adds every line of the file prepared from `path` to the collector when all of them are data
  // lines, and logs their number. Otherwise adds nothing and returns why: IoError when the file
  // could not be opened or read as UTF-8 text (after logging a warning), InvalidLine with the
  // first line that is not a data line. IoError of kind OutOfMemory, without a warning, when
  // memory ran out: the run must end, since the file itself is not at fault. The file is noted in
  // `sources`. Throws std::bad_alloc when the collector runs out of memory. Its lines are in the
  // collector then, or, where `prepared.filled` is false, room for them in their groups:
  // fill_prepared copies them there, on any thread, before anything reads the groups' stored
  // entries, and while `prepared` stays as it is.
  static std::optional<ReadError> add_prepared(Collector& collector, SourceRegistry& sources,
                                               PreparedFile& prepared,
                                               const std::filesystem::path& path);
};

}  // namespace converter::formats::tessaro
