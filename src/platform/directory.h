#pragma once

// Open directories, their listings, and the names in them: what the directory walk reads through
// and what the summary files are written into. Every call returns its result or the system's
// error; a Directory closes its handle when it goes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/io_error.h"
#include "platform/file.h"

namespace converter::platform {

// A name as the system lists it: bytes on POSIX, UTF-16 on Windows.
using Name = std::filesystem::path::string_type;

struct DirEntry {
  Name name;
  EntryType type = EntryType::regular;  // links not followed
};

// An open directory, and its listing. It has two halves, with a rule each:
// - The walk's half (open_directory, open_file, next) takes names as the system lists them
//   (`Name`) and never goes through a link: everything below is opened relative to this
//   directory, and a name that is a link when it is opened is refused, whatever the listing said,
//   so a tree that changes meanwhile cannot lead the program elsewhere.
// - The writer's half takes the names directly in this directory as UTF-8 text (`std::string`):
//   the summary files' names. It follows a link at the name: what it opens there, and what
//   type_following_links tells, is reached through the link, so that the file a user keeps behind
//   one is the file written; type_of, not_writable_error and held_without_delete_sharing tell of
//   the name itself.
class Directory {
 public:
  // The directory at `path`, as the user named it: links on the way to it are followed.
  static Expected<Directory, io::Error> open(const std::filesystem::path& path);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // ---- the walk's half: names as listed, no link followed ----
  // A directory in this one; a link in its place is refused (NotADirectory on POSIX, FilesystemLoop
  // on Windows).
  Expected<Directory, io::Error> open_directory(const Name& name) const;

  // A regular file in this one, as open_for_reading opens it; a link in its place is refused.
  Expected<File, io::Error> open_file(const Name& name, FileStatus* status = nullptr) const;

  Expected<FileIdentity, io::Error> identity() const;

  // The next entry of the listing, without "." and "..", in the system's order; an error in place
  // of an entry that could not be read (the listing ends after it), or nothing at the end.
  std::optional<Expected<DirEntry, io::Error>> next();

  // ---- the writer's half: names given as UTF-8 text, a link at the name followed ----
  // What `name` holds, links not followed: `missing` also where that cannot be told.
  EntryType type_of(const std::string& name) const noexcept;
  // What `name` leads to, links followed; an error where it cannot be told (a link to nothing).
  Expected<EntryType, io::Error> type_following_links(const std::string& name) const;
  // The error with which opening `name` for writing refuses what it holds, told without opening
  // it: a directory, a FIFO or a socket; for anything else a generic "not a regular file".
  io::Error not_writable_error(const std::string& name) const;
  // Opens for writing only, creating the file when missing and keeping its content for now;
  // others may read, write and delete it meanwhile.
  Expected<File, io::Error> open_for_writing(const std::string& name) const;
  // Opens the existing file at `name` for writing only, keeping its content, without creating
  // it. Never blocks: a FIFO or socket is refused ("is a FIFO, not a regular file"), whether or
  // not a reader holds it open; a device is opened.
  Expected<File, io::Error> open_existing_for_writing(const std::string& name) const;
  // Opens the existing file at `name` to learn what it is and what a file that replaces it must
  // keep: its status, identity, attributes and access list. On Windows with attribute and
  // security reads only, so that looking at it fetches no cloud placeholder and invites no scan
  // when it closes; on POSIX for reading (for writing where only that is allowed), a FIFO refused
  // without being opened. Writing it needs open_existing_for_writing.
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

// ---- names ----
// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

// A file name as text: invalid parts become U+FFFD.
std::string name_to_text(const Name& name);

// The first character that keeps `name` from being a plain file name in the working directory: one
// that would name another directory, another file or a part of one, or one that names on this
// system may not hold. Nothing for a plain file name.
std::optional<char> forbidden_name_character(std::string_view name) noexcept;

}  // namespace converter::platform
