#pragma once

// What the POSIX sources of directories and of the console take from the one of files: the type
// of a file from its mode, the refusal of what is not a regular file, the opens relative to a
// directory, and writing a whole buffer to a descriptor. POSIX builds only.

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/file.h"

namespace converter::platform {

EntryType type_of_mode(mode_t mode) noexcept;
bool is_fifo_or_socket(mode_t mode) noexcept;

// The error with which a file of `mode` is refused where a regular file is wanted ("is a FIFO,
// not a regular file"); for 0, a generic "not a regular file".
io::Error not_regular_error(mode_t mode);

// How a file is opened for reading: never waiting on a FIFO, never becoming the controlling
// terminal.
constexpr int k_read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Takes `fd`, just opened for reading (or -1 from a failed open, whose error it returns), and
// keeps it only when it is a regular file; `status`, when given, receives the file's status.
Expected<File, io::Error> regular_file_for_reading(int fd, FileStatus* status);

// As Directory::open_for_writing and open_existing_for_writing, for `path` relative to the
// directory open as `at` (AT_FDCWD: the working directory).
Expected<File, io::Error> open_for_writing_at(int at, const char* path);
Expected<File, io::Error> open_existing_for_writing_at(int at, const char* path);

// As write_all, for a descriptor.
std::optional<io::Error> write_fd_all(int fd, std::string_view data,
                                      std::uint64_t* written = nullptr);

}  // namespace converter::platform
