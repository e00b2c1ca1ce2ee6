#pragma once

// Open files: opening one by its path, reading and writing it, what it is (its identity and
// status) and what it carries besides its content. Every call returns its result or the system's
// error; a File closes its handle when it goes, and any thread may use its own files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/expected.h"
#include "base/io_error.h"

namespace converter::platform {

// Which file two open handles refer to, so that the same file under two names can be told apart.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;       // the file's index, its low 64 bits where it has 128 (ReFS)
  std::uint64_t index_high = 0;  // the high 64 bits of a 128-bit index
  // False where the index cannot be trusted to name the file (see is_lasting_file_index): such an
  // identity tells nothing, and is never compared with another; the names decide instead.
  bool known = true;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a volume says of itself that tells whether its file indices can be trusted.
struct VolumeFacts {
  bool remote = false;            // reached through a network redirector
  bool opens_by_file_id = false;  // it says that files can be opened by their IDs
};

// Whether a file index (`high`: its upper 64 bits where it has 128) on a volume with `facts`
// names one file for as long as that file exists. 0 and all ones, in 64 or in 128 bits, stand for
// none. A local file system keeps its indices; a redirector only where it says that files can be
// opened by their IDs, since remote-desktop and virtual-machine shared folders give an index to
// another file once the first is closed.
bool is_lasting_file_index(std::uint64_t low, std::uint64_t high,
                           const VolumeFacts& facts = {}) noexcept;

// What a name holds, or what an open file is. Listings and Directory::type_of tell all of them; an
// open file is never `missing` or a `symlink`. A symbolic link stands for another name surrogate
// on Windows too (a junction, say); Windows has no FIFOs or sockets at names.
enum class EntryType { missing, regular, directory, symlink, device, fifo_or_socket };

struct FileStatus {
  FileIdentity identity;
  EntryType type = EntryType::regular;
  std::uint64_t link_count = 1;
  std::uint64_t size = 0;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return static_cast<std::size_t>(((id.index ^ id.index_high) * 0x9E3779B97F4A7C15ULL) ^
                                    id.device);
  }
};

class File {
 public:
  File() = default;
  explicit File(std::intptr_t handle) noexcept : m_handle(handle) {}
  File(File&& other) noexcept : m_handle(other.release()) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      m_handle = other.release();
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool is_open() const noexcept { return m_handle != k_closed; }
  std::intptr_t handle() const noexcept { return m_handle; }
  void close() noexcept;
  // Gives up the handle without closing it.
  std::intptr_t release() noexcept {
    std::intptr_t h = m_handle;
    m_handle = k_closed;
    return h;
  }

 private:
  static constexpr std::intptr_t k_closed = -1;
  std::intptr_t m_handle = k_closed;
};

// Opens an existing regular file for reading, sharing it with other readers and writers. Never
// blocks: a FIFO, socket or device is refused rather than waited on. `status`, when given,
// receives the file's status as it was opened.
Expected<File, io::Error> open_for_reading(const std::filesystem::path& path,
                                           FileStatus* status = nullptr);

// Reads from the file's current place into `data`, at most `size` bytes; 0 at its end.
Expected<std::size_t, io::Error> read_some(File& file, char* data, std::size_t size);

// Reads from `offset` into `data`, at most `size` bytes; 0 at the file's end. Where the file has
// a place of its own (Windows), it may move.
Expected<std::size_t, io::Error> read_at(File& file, std::uint64_t offset, char* data,
                                         std::size_t size);

// Reads into `data` until the file ends or `capacity` bytes are read, and returns how many were.
// `regular`: a file that gives fewer bytes than asked for has ended, so no read is spent on
// hearing so.
Expected<std::size_t, io::Error> read_into(File& file, char* data, std::size_t capacity,
                                           bool regular);

// Reads the rest of the file into `buffer`, after what it holds. `size`: the file's size when it
// was opened, if known; a regular file that gives fewer bytes than asked for has ended.
std::optional<io::Error> read_to_end(File& file, ByteBuffer& buffer,
                                     std::optional<std::uint64_t> size = std::nullopt);

// Opens for writing only, creating the file or truncating it; others may read, write and delete it
// meanwhile.
Expected<File, io::Error> create_for_writing(const std::filesystem::path& path);

// Cuts the file to length 0.
std::optional<io::Error> truncate(File& file);

// Cuts (or extends) the file to `size` bytes.
std::optional<io::Error> set_length(File& file, std::uint64_t size);

// Repeats partial and interrupted writes; a write that takes nothing fails with WriteZero. When
// `written` is given it receives the number of bytes that reached the file, also on failure.
std::optional<io::Error> write_all(File& file, std::string_view data,
                                   std::uint64_t* written = nullptr);

// As write_all, for `pieces` one after another. On POSIX they go to the system as they are,
// many in one call (writev); on Windows small pieces are gathered into one buffer first.
std::optional<io::Error> write_all_gathered(File& file, std::span<const std::string_view> pieces,
                                            std::uint64_t* written = nullptr);

// Closes the file and reports what the system says about it (a late write error, for instance).
std::optional<io::Error> close_checked(File& file);

Expected<FileIdentity, io::Error> identity(const File& file);

Expected<FileStatus, io::Error> status(const File& file);

// Gives `to` what `from` carries besides its content: on POSIX its owner, group, permission bits
// and extended attributes (the access control list among them), so that `to` grants the same
// access; on Windows its attributes and access list. Fails where the system does not permit it
// (a file of another user, say); a file system without extended attributes has none to copy.
// True when `to` was changed: what it already had in common with `from` is left alone.
Expected<bool, io::Error> copy_metadata(const File& from, File& to);

// Whether the file system encrypts the file's content for its user (Windows EFS). Never on POSIX,
// whose file systems encrypt whole directory trees at most.
Expected<bool, io::Error> is_encrypted(const File& file);

// What `path` leads to, links followed; an error where it cannot be told (nothing there, a link
// to nothing, no access).
Expected<EntryType, io::Error> type_following_links(const std::filesystem::path& path);

}  // namespace converter::platform
