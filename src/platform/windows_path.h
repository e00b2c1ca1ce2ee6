#pragma once

// How the Windows program forms the paths it hands to the system. Pure text work, so it is built
// and tested on every platform.

#include <string>
#include <string_view>

namespace converter::platform {

// `full_path`, an absolute path such as C:\x or \\server\share\x, as an extended-length path
// (\\?\C:\x, \\?\UNC\server\share\x), for which Windows applies none of its legacy rules: no
// length limit of 260 characters, no removal of trailing dots and blanks, no device names. A path
// that already is one is returned unchanged.
std::wstring extended_length_path(std::wstring_view full_path);

// `directory` and `name` joined with one backslash; the name is taken exactly as it is.
std::wstring join_path(std::wstring_view directory, std::wstring_view name);

}  // namespace converter::platform
