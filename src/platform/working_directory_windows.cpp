// The Windows side of working_directory.h: absolute extended-length paths of names.

#include <string>

#include "platform/directory.h"
#include "platform/windows_api.h"
#include "platform/windows_path.h"
#include "platform/working_directory.h"

namespace converter::platform {

namespace {

std::wstring working_directory_path() {
  // Without a buffer the call returns the size including the terminating null; the second call
  // returns the length without it. For C:\x that is 5, then 4, and the resize drops the null.
  DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring path(size, L'\0');
  DWORD length = ::GetCurrentDirectoryW(size, path.data());
  path.resize(length < size ? length : 0);
  return extended_length_path(path);
}

// The working directory as an extended-length path, taken once: the program never changes it.
const std::wstring& working_directory() {
  static const std::wstring path = working_directory_path();
  return path;
}

}  // namespace

std::wstring system_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.starts_with(L"\\\\?\\")) return text;
  // Drive-relative paths such as C:x and rooted ones such as \x also come here, since only the
  // system knows the directory or drive they lack.
  if (path.has_root_name() || path.has_root_directory()) {
    DWORD size = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    DWORD length = ::GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
    // If the system cannot complete the path, it is handed on as given.
    if (length == 0 || length >= size) return text;
    full.resize(length);
    return extended_length_path(full);
  }
  std::wstring result = working_directory();
  for (const auto& part : path) {
    // Extended-length paths get no clean-up of dots by Windows, so a\.\b must become a\b here; a
    // trailing separator yields an empty part.
    if (part.native() == L"." || part.native().empty()) continue;
    result = join_path(result, part.native());
  }
  return result;
}

std::filesystem::path in_working_directory(std::string_view name) {
  return std::filesystem::path(join_path(working_directory(), path_from_utf8(name).native()));
}

}  // namespace converter::platform
