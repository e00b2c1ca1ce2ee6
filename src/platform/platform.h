#pragma once

// The operating system as the program uses it. One implementation per platform; the rest of the
// program never tests which one it runs on.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/byte_buffer.h"
#include "base/expected.h"
#include "base/io_error.h"

namespace converter::platform {

// ---- errors ----
// The error the system reports as `code`: its kind and its message text, captured at once.
io::Error os_error(int code);
// The error of the last failed system call on this thread.
io::Error last_os_error();
io::ErrorKind os_error_kind(int code) noexcept;
// The system's message text for `code`, without a trailing line end.
std::string os_error_text(int code);

// ---- process ----
// Called first thing in `main`: a closed pipe or a file-size limit must show up as a write error
// and not end the process; the standard streams must be usable for UTF-8 text.
void prepare_process() noexcept;

// Writes all of `text` to standard output with as few system calls as the platform allows.
std::optional<io::Error> write_stdout(std::string_view text);
// Best effort; failures are ignored.
void write_stderr(std::string_view text) noexcept;

std::tm local_time(std::time_t time) noexcept;

// Whether `name` may be used as a file name in the working directory without naming another
// directory, another file or a part of one.
bool is_plain_file_name(std::string_view name) noexcept;

// ---- files ----
// Which file two open handles refer to, so that the same file under two names can be told apart.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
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

 private:
  static constexpr std::intptr_t k_closed = -1;
  std::intptr_t release() noexcept {
    std::intptr_t h = m_handle;
    m_handle = k_closed;
    return h;
  }
  std::intptr_t m_handle = k_closed;
};

// Opens an existing regular file for reading, sharing it with other readers and writers. Never
// blocks: a FIFO, socket or device is refused rather than waited on.
Expected<File, io::Error> open_for_reading(const std::filesystem::path& path);

// Reads the rest of the file into `buffer`, replacing its content.
std::optional<io::Error> read_to_end(File& file, ByteBuffer& buffer);

// Opens for writing only, creating the file or truncating it; others may read, write and delete it
// meanwhile.
Expected<File, io::Error> create_for_writing(const std::filesystem::path& path);

// Opens for writing only, creating the file when missing and keeping its content for now; others
// may read, write and delete it meanwhile.
Expected<File, io::Error> open_for_writing(const std::filesystem::path& path);

// Cuts the file to length 0.
std::optional<io::Error> truncate(File& file);

// Repeats partial and interrupted writes; a write that takes nothing fails with WriteZero.
std::optional<io::Error> write_all(File& file, std::string_view data);

Expected<FileIdentity, io::Error> identity(const File& file);

enum class FileType { directory, other };

// Metadata of `path`, following links.
Expected<FileType, io::Error> query_metadata(const std::filesystem::path& path);

// Creates one directory; an existing one is not an error.
std::optional<io::Error> create_directory(const std::filesystem::path& path);

// ---- memory ----
// Zero-filled memory for large, long-lived data, in whole pages; backed by huge pages where the
// system offers them, so that filling it costs few page faults. nullptr when memory is exhausted.
void* allocate_pages(std::size_t size) noexcept;
void free_pages(void* pages, std::size_t size) noexcept;

// ---- directories ----
enum class EntryType { directory, symlink, other };

struct DirEntry {
  std::filesystem::path::string_type name;
  EntryType type = EntryType::other;
};

// One open directory listing, without the entries "." and "..", in the system's order.
class DirListing {
 public:
  static Expected<DirListing, io::Error> open(const std::filesystem::path& path);

  DirListing(DirListing&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
  DirListing& operator=(DirListing&& other) noexcept {
    DirListing old(std::move(other));
    std::swap(m_state, old.m_state);
    return *this;
  }
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // The next entry, an error in place of an entry that could not be read, or nothing at the end.
  std::optional<Expected<DirEntry, io::Error>> next();

 private:
  struct State;
  explicit DirListing(State* state) noexcept : m_state(state) {}
  State* m_state = nullptr;
};

// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

// A file name as text: invalid parts become U+FFFD.
std::string name_to_text(const std::filesystem::path::string_type& name);

}  // namespace converter::platform
