// The file systems known by name and what the program relies on of them (file_systems.h).

#include "platform/file_systems.h"

namespace converter::platform {

bool writes_out_without_sync(std::wstring_view name, bool remote) noexcept {
  // As the volume names itself; the names are compared exactly.
  if (remote) return false;
  return name == L"NTFS" || name == L"FAT" || name == L"FAT32" || name == L"exFAT";
}

}  // namespace converter::platform
