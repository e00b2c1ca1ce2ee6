#pragma once

// The operating system as the program uses it. One implementation per platform; the rest of the
// program never tests which one it runs on.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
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

// The processors this process may run on (its affinity: `taskset`, a job object, `start
// /affinity`); at least 1.
std::size_t usable_cores() noexcept;

// What the program's console is, as far as deciding whether a person started it in a window of
// its own (by a double-click) goes. Nothing where there is no such console (POSIX, no console).
struct ConsoleFacts {
  unsigned attached_processes = 0;  // processes sharing the console, this one included
  bool input_is_console = false;
  bool error_is_console = false;
  // The process's window station is shown to a person: not so for a scheduled task or a service
  // that runs whether or not anyone is logged on.
  bool window_station_visible = true;
};
std::optional<ConsoleFacts> console_facts() noexcept;

// Drops the keys pressed in the console so far (Windows; nothing on POSIX).
void discard_console_input() noexcept;

// Waits until a key is pressed in the console, or `timeout` has passed (Windows; at once on
// POSIX). True when a key was pressed.
bool wait_for_key(std::chrono::milliseconds timeout) noexcept;

// The language of the user's interface, for the few texts the program shows in a console window
// besides its log records. English wherever it is not German, and on POSIX.
enum class Language { german, english };
Language user_language() noexcept;

// Shows `title` (UTF-8) as the console window's title; the first call keeps the title the window
// had, which restore_console_title gives back. Windows; nothing on POSIX. Main thread only.
void set_console_title(std::string_view title) noexcept;
void restore_console_title() noexcept;

// Whether a click into the console window may start a selection (QuickEdit), which holds every
// console write, and so the run, until a key is pressed. false turns it off; true gives the
// console back the mode it had before. Windows; nothing on POSIX.
void allow_console_selection(bool allowed) noexcept;

// The first character that keeps `name` from being a plain file name in the working directory: one
// that would name another directory, another file or a part of one, or one that names on this
// system may not hold. Nothing for a plain file name.
std::optional<char> forbidden_name_character(std::string_view name) noexcept;

// ---- files ----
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

// What a name holds, or what an open file is. Listings and type_of_name tell all of them; an open
// file is never `missing` or a `symlink`. A symbolic link stands for another name surrogate on
// Windows too (a junction, say); Windows has no FIFOs or sockets at names.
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

// Opens an existing file for writing only, keeping its content, without creating it. Never blocks:
// a FIFO or socket is refused ("is a FIFO, not a regular file"), whether or not a reader holds it
// open; a device is opened.
Expected<File, io::Error> open_existing_for_writing(const std::filesystem::path& path);

// Cuts the file to length 0.
std::optional<io::Error> truncate(File& file);

// Cuts (or extends) the file to `size` bytes.
std::optional<io::Error> set_length(File& file, std::uint64_t size);

// Repeats partial and interrupted writes; a write that takes nothing fails with WriteZero. When
// `written` is given it receives the number of bytes that reached the file, also on failure.
std::optional<io::Error> write_all(File& file, std::string_view data,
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

// The path by which the program hands `name`, a plain file name, in the working directory to the
// system. On Windows an absolute extended-length path, so that no legacy rule (the length limit,
// trailing dots and blanks, device names) changes which file it is.
std::filesystem::path in_working_directory(std::string_view name);

// ---- memory ----
// Zero-filled memory for large, long-lived data, in whole pages; backed by huge pages where the
// system offers them, so that filling it costs few page faults. nullptr when memory is exhausted.
void* allocate_pages(std::size_t size) noexcept;
void free_pages(void* pages, std::size_t size) noexcept;
// Has the system provide the pages of [pages, pages + size), within memory from allocate_pages,
// ahead of their first use, without changing what they hold; safe while another thread uses
// them. False where the system does not offer it.
bool prepare_pages(void* pages, std::size_t size) noexcept;

// ---- directories ----
using Name = std::filesystem::path::string_type;

struct DirEntry {
  Name name;
  EntryType type = EntryType::regular;  // links not followed
};

// An open directory, and its listing. Everything below it is opened relative to it, and never
// through a link: a name that is a link when it is opened is refused, whatever the listing said,
// so a tree that changes meanwhile cannot lead the program elsewhere.
class Directory {
 public:
  // The directory at `path`, as the user named it: links on the way to it are followed.
  static Expected<Directory, io::Error> open(const std::filesystem::path& path);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // A directory in this one; a link in its place is refused (NotADirectory on POSIX, FilesystemLoop
  // on Windows).
  Expected<Directory, io::Error> open_directory(const Name& name) const;

  // A regular file in this one, as open_for_reading opens it; a link in its place is refused.
  Expected<File, io::Error> open_file(const Name& name, FileStatus* status = nullptr) const;

  Expected<FileIdentity, io::Error> identity() const;

  // The next entry of the listing, without "." and "..", in the system's order; an error in place
  // of an entry that could not be read (the listing ends after it), or nothing at the end.
  std::optional<Expected<DirEntry, io::Error>> next();

  // ---- the names directly in this directory, given as text: where the summary files go ----
  // What `name` holds, links not followed: `missing` also where that cannot be told.
  EntryType type_of(const std::string& name) const noexcept;
  // What `name` leads to, links followed; an error where it cannot be told (a link to nothing).
  Expected<EntryType, io::Error> type_following_links(const std::string& name) const;
  // The error with which opening `name` for writing refuses what it holds, told without opening
  // it: a directory, a FIFO or a socket; for anything else a generic "not a regular file".
  io::Error not_writable_error(const std::string& name) const;
  // Opens for writing only, creating the file when missing and keeping its content for now;
  // others may read, write and delete it meanwhile. A link at the name is followed.
  Expected<File, io::Error> open_for_writing(const std::string& name) const;
  // As open_existing_for_writing above, for `name` here; a link at the name is followed.
  Expected<File, io::Error> open_existing_for_writing(const std::string& name) const;
  // Opens the existing file at `name` (a link followed) to learn what it is and what a file that
  // replaces it must keep: its status, identity, attributes and access list. On Windows with
  // attribute and security reads only, so that looking at it fetches no cloud placeholder and
  // invites no scan when it closes; on POSIX for reading (for writing where only that is
  // allowed), a FIFO refused without being opened. Writing it needs open_existing_for_writing.
  Expected<File, io::Error> open_to_examine(const std::string& name) const;
  // Whether another program holds the file at `name` open and lets others write it but not
  // delete or rename it, so that it cannot be replaced in one step (Windows; never on POSIX).
  bool held_without_delete_sharing(const std::string& name) const noexcept;
  // The identity of a file that lies in this directory itself, reached through no link (a
  // pending file, say): the same as identity(), and cheaper on Windows, where the directory
  // knows its volume.
  Expected<FileIdentity, io::Error> identity_of_own(const File& file) const;
  // The system's descriptor or handle, for the platform's own sources (pending files, say).
  std::intptr_t handle() const noexcept;

 private:
  struct State;
  friend std::wstring path_in(const Directory& directory, std::string_view name);
  explicit Directory(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> m_state;
};

// How many directories a walk keeps open at once at most.
std::size_t directories_kept_open() noexcept;

// Raises the process's limit on open files towards `wanted`, as far as a process may raise it
// itself (POSIX: the soft limit up to the hard one; many systems start processes with a soft limit
// of 1,024), and returns how many files, of all kinds together, it may then hold open. Never lowers
// it. On Windows, where handles are plentiful, a number that nothing the program does reaches.
std::size_t allow_open_files(std::size_t wanted) noexcept;

// How many more files the process may open now, of all kinds together: its limit on open files,
// raised towards `wanted` first (as allow_open_files does), less every descriptor open already,
// inherited ones included. On Windows, where handles are plentiful, allow_open_files' number.
std::size_t free_descriptors(std::size_t wanted) noexcept;

// Whether an open failed because the process or the system ran out of descriptors or handles, so
// that closing one of ours and trying again can help.
bool is_out_of_handles(const io::Error& error) noexcept;

// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

// A file name as text: invalid parts become U+FFFD.
std::string name_to_text(const std::filesystem::path::string_type& name);

}  // namespace converter::platform
