// The Windows side of durability.h: the flushes of files and of the names.

#include "platform/windows_api.h"
// After windows.h:
#include <winternl.h>

#include "platform/durability.h"
#include "platform/file_systems.h"
#include "platform/volume_identity_windows.h"

namespace converter::platform {

namespace {

// NtFlushBuffersFileEx (Windows 10 1709 and later), looked up at run time.
using FlushBuffersFileEx = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PIO_STATUS_BLOCK);
constexpr ULONG k_flush_no_sync = 0x2;  // FLUSH_FLAGS_NO_SYNC: the file, but not the device cache
constexpr NTSTATUS k_not_implemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS k_invalid_parameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS k_not_supported = static_cast<NTSTATUS>(0xC00000BB);

FlushBuffersFileEx find_flush_buffers_ex() noexcept {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<FlushBuffersFileEx>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtFlushBuffersFileEx")));
}

// Whether the file system that holds `handle` is one the write-out without sync is documented for,
// on a local volume. Where either cannot be asked, it is not.
bool documented_for(HANDLE handle) noexcept {
  const std::optional<bool> remote = is_remote_volume(handle);
  if (!remote) return false;
  wchar_t name[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, name,
                                       MAX_PATH + 1)) {
    return false;
  }
  return writes_out_without_sync(name, *remote);
}

std::optional<io::Error> flush_buffers(HANDLE handle) {
  if (::FlushFileBuffers(handle)) return std::nullopt;
  return last_os_error();
}

class SystemDurability final : public Durability {
 public:
  std::optional<io::Error> complete_batch(std::span<File* const> files) override {
    if (files.empty()) return std::nullopt;
    // Each file written out without waiting for the device, then one flush that takes the
    // device's cache with it. Where the system (or the file system) offers no such write-out, or
    // its file system is not one it is documented for, each file is flushed with the device.
    if (m_write_out != nullptr && !documented_for(handle_of(*files.front()))) m_write_out = nullptr;
    for (std::size_t i = 0; m_write_out != nullptr && i < files.size(); ++i) {
      IO_STATUS_BLOCK status{};
      NTSTATUS result = m_write_out(handle_of(*files[i]), k_flush_no_sync, nullptr, 0, &status);
      if (result >= 0) continue;
      if (result != k_not_implemented && result != k_invalid_parameter &&
          result != k_not_supported) {
        return os_error(static_cast<int>(::RtlNtStatusToDosError(result)));
      }
      m_write_out = nullptr;
    }
    if (m_write_out != nullptr) return flush_buffers(handle_of(*files.back()));
    for (File* file : files) {
      if (auto error = flush_buffers(handle_of(*file))) return error;
    }
    return std::nullopt;
  }

  std::optional<io::Error> flush_file(File& file) override { return flush_to_storage(file); }

  // A rename is written to the volume's journal, in order, and a file's flush writes the journal
  // out up to that file's last change. A file made after the last rename, and flushed, carries
  // every name given before it, whatever those files are now (read-only, held by a scanner).
  std::optional<io::Error> flush_names(const Directory& directory,
                                       const PendingFile::NameSource& names) override {
    auto marker = PendingFile::create(directory, names);
    if (!marker) return std::move(marker.error());
    return flush_to_storage(marker->file());
  }

 private:
  FlushBuffersFileEx m_write_out = find_flush_buffers_ex();
};

}  // namespace

std::unique_ptr<Durability> system_durability() {
  return std::make_unique<SystemDurability>();
}

std::optional<io::Error> flush_to_storage(File& file) {
  if (::GetFileType(handle_of(file)) != FILE_TYPE_DISK) return std::nullopt;
  return flush_buffers(handle_of(file));
}

}  // namespace converter::platform
