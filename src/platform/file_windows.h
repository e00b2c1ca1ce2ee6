#pragma once

// What the Windows sources of directories and of the console take from the one of files: opening
// by path, a disk file's status from a volume already known, writing a whole buffer to a handle.
// Windows builds only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file.h"
#include "platform/volume_identity_windows.h"
#include "platform/windows_api.h"

namespace converter::platform {

// Opens `path` for writing only, creating the file when missing and keeping its content; others
// may read, write and delete it meanwhile.
Expected<File, io::Error> open_for_writing(const std::filesystem::path& path);

// Keeps `file` only where it is on a disk: device names (CON, NUL, COM1, ...) open devices, and
// reading those could wait for ever. `status`, when given, receives its status; `volume`: the
// file's volume when it is known from the directory it was opened in, which spares asking the
// system for it.
Expected<File, io::Error> disk_file(File file, FileStatus* status, const Volume* volume = nullptr);

Expected<BY_HANDLE_FILE_INFORMATION, io::Error> handle_information(HANDLE handle);

// As write_all, for a handle.
std::optional<io::Error> write_handle_all(HANDLE handle, std::string_view data,
                                          std::uint64_t* written = nullptr);

}  // namespace converter::platform
