// The extended-length paths of windows_path.h.

#include "platform/windows_path.h"

namespace converter::platform {

std::wstring extended_length_path(std::wstring_view full_path) {
  std::wstring path(full_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  // Already extended (\\?\), or a device path (\\.\), which the prefix would change.
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
  if (path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

std::wstring join_path(std::wstring_view directory, std::wstring_view name) {
  std::wstring path(directory);
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += name;
  return path;
}

}  // namespace converter::platform
