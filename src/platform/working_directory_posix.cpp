// The POSIX side of working_directory.h: names relative to the working directory.

#include <string>

#include "platform/working_directory.h"

namespace converter::platform {

std::filesystem::path in_working_directory(std::string_view name) {
  // Relative to the working directory, which the program never changes.
  return std::filesystem::path(std::string(name));
}

}  // namespace converter::platform
