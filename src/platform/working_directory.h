#pragma once

// Paths to names in the working directory, which the program never changes.

#include <filesystem>
#include <string_view>

namespace converter::platform {

// The path by which the program hands `name`, a plain file name, in the working directory to the
// system. On Windows an absolute extended-length path, so that no legacy rule (the length limit,
// trailing dots and blanks, device names) changes which file it is.
std::filesystem::path in_working_directory(std::string_view name);

}  // namespace converter::platform
