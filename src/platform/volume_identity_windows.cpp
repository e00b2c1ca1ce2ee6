// A file's identity on Windows: the volume's facts, asked once per volume, and the file's index.

#include "platform/volume_identity_windows.h"
// After windows.h:
#include <winternl.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/errors.h"

namespace converter::platform {

std::optional<bool> is_remote_volume(HANDLE handle) noexcept {
  FILE_FS_DEVICE_INFORMATION device{};
  IO_STATUS_BLOCK io{};
  if (::NtQueryVolumeInformationFile(handle, &io, &device, sizeof device, FileFsDeviceInformation) <
      0) {
    return std::nullopt;
  }
  constexpr ULONG k_remote_device = 0x10;              // FILE_REMOTE_DEVICE
  constexpr DEVICE_TYPE k_network_file_system = 0x14;  // FILE_DEVICE_NETWORK_FILE_SYSTEM
  return (device.Characteristics & k_remote_device) != 0 ||
         device.DeviceType == k_network_file_system;
}

namespace {

// What the volume that holds `handle` says of itself. Where it cannot be asked, it counts as
// local, as not opening by ID and as having 64-bit indices, which trusts its indices as before.
Volume facts_of_volume(HANDLE handle, DWORD serial) {
  Volume volume{serial, {}, false};
  volume.facts.remote = is_remote_volume(handle).value_or(false);
  DWORD flags = 0;
  wchar_t file_system[MAX_PATH + 1] = {};
  if (::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, file_system,
                                      MAX_PATH + 1)) {
    volume.facts.opens_by_file_id = (flags & FILE_SUPPORTS_OPEN_BY_FILE_ID) != 0;
    volume.wide_indices = std::wstring_view(file_system) == L"ReFS";
  }
  return volume;
}

// The file's index as the system gives it for an open handle on `volume`: 128 bits where the
// volume needs them, otherwise the 64-bit one. Every identity is made from this, so that two
// handles of one file always match.
struct FileIndex {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

Expected<FileIndex, io::Error> file_index(HANDLE handle, const Volume& volume) {
  FILE_ID_INFO id{};
  if (volume.wide_indices && ::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    FileIndex index;
    std::memcpy(&index.low, id.FileId.Identifier, sizeof index.low);
    std::memcpy(&index.high, id.FileId.Identifier + sizeof index.low, sizeof index.high);
    return index;
  }
  FILE_INTERNAL_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  NTSTATUS result =
      ::NtQueryInformationFile(handle, &io, &info, sizeof info, FileInternalInformation);
  if (result < 0) return os_error(static_cast<int>(::RtlNtStatusToDosError(result)));
  return FileIndex{static_cast<std::uint64_t>(info.IndexNumber.QuadPart), 0};
}

}  // namespace

// The volume with serial number `serial` that holds `handle`: its facts are asked once for each
// serial number seen, since a query of the volume costs a lookup of the whole path on some
// systems (Wine walks every component for it).
Volume volume_of(HANDLE handle, DWORD serial) {
  static std::mutex mutex;
  static std::vector<Volume> seen;  // guarded by mutex; a handful of volumes at most
  {
    std::lock_guard lock(mutex);
    for (const Volume& volume : seen) {
      if (volume.serial == serial) return volume;
    }
  }
  Volume volume = facts_of_volume(handle, serial);
  std::lock_guard lock(mutex);
  seen.push_back(volume);
  return volume;
}

// The identity of the file open as `handle` on `volume`.
Expected<FileIdentity, io::Error> identity_on_volume(HANDLE handle, const Volume& volume) {
  auto index = file_index(handle, volume);
  if (!index) return std::move(index.error());
  return FileIdentity{volume.serial, index->low, index->high,
                      is_lasting_file_index(index->low, index->high, volume.facts)};
}

}  // namespace converter::platform
