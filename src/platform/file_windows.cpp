// The Windows side of file.h, and what file_windows.h shares with the other Windows sources.

#include "platform/file_windows.h"
// After windows.h:
#include <aclapi.h>

#include <cstring>

#include "platform/errors.h"
#include "platform/kept_metadata.h"

namespace converter::platform {

namespace {

// Opens, reads, writes, resizes and closes files through Win32 handles, and carries attributes and
// an access list from one file to another. A path becomes a handle in open_handle and travels on
// inside a File; files opened for reading also pass through disk_file, which turns devices away.
// Status and identity are asked of the open handle, not of the path, so they describe the very
// file that is read or written. System failures come back as io::Error values, and where a call
// reports through the thread's last error, that is read before another call can replace it.
constexpr DWORD k_largest_io = DWORD{1} << 30;

Expected<File, io::Error> open_handle(const std::filesystem::path& path, DWORD access,
                                      DWORD disposition) {
  HANDLE handle = open_raw(system_path(path), access, disposition, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) return last_os_error();
  return File(reinterpret_cast<std::intptr_t>(handle));
}

// What the file open as `handle` is; `directory`: what its attributes say.
EntryType type_of_handle(HANDLE handle, bool directory) noexcept {
  // A directory's handle counts as FILE_TYPE_DISK too, so `directory` matters only once devices,
  // pipes and consoles are ruled out.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return EntryType::device;
  return directory ? EntryType::directory : EntryType::regular;
}

// The status of a handle on `volume`, known from the directory it was opened in. Asking the
// system for the volume costs a lookup of the whole path on some systems (Wine walks every
// component for it), which made a deep tree cost its depth squared.
Expected<FileStatus, io::Error> status_on_volume(HANDLE handle, const Volume& volume) {
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return last_os_error();
  }
  auto id = identity_on_volume(handle, volume);
  if (!id) return std::move(id.error());
  return FileStatus{*id, type_of_handle(handle, standard.Directory != FALSE),
                    standard.NumberOfLinks,
                    static_cast<std::uint64_t>(standard.EndOfFile.QuadPart)};
}

}  // namespace

std::optional<io::Error> write_handle_all(HANDLE handle, std::string_view data,
                                          std::uint64_t* written) {
  // WriteFile takes a 32-bit length, so a buffer beyond that cannot go in one call; k_largest_io
  // (1 GiB) is the limit handed over for a piece. With no OVERLAPPED, each write goes on from
  // where the previous one left the file pointer.
  return write_pieces(
      data, k_largest_io,
      [handle](const char* p, DWORD n, DWORD* taken) {
        return ::WriteFile(handle, p, n, taken, nullptr) != 0;
      },
      written);
}

// The File comes in by value and is handed back only when both checks pass, so a caller that moved
// it in has no open file after a failure. `*status` is written only on success.
Expected<File, io::Error> disk_file(File file, FileStatus* status, const Volume* volume) {
  if (::GetFileType(handle_of(file)) != FILE_TYPE_DISK) {
    return io::Error::custom(io::ErrorKind::InvalidInput, "is a device, not a regular file");
  }
  if (status != nullptr) {
    // `platform::` is needed here: the parameter `status` hides the function of that name.
    auto known = volume ? status_on_volume(handle_of(file), *volume) : platform::status(file);
    if (!known) return std::move(known.error());
    *status = *known;
  }
  return file;
}

// Setting k_closed makes a second call do nothing. The result of CloseHandle is dropped here;
// close_checked is the one that reports it.
void File::close() noexcept {
  if (is_open()) {
    ::CloseHandle(handle_of(*this));
    m_handle = k_closed;
  }
}

Expected<File, io::Error> open_for_reading(const std::filesystem::path& path, FileStatus* status) {
  auto file = open_handle(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) return file;
  return disk_file(std::move(file.value()), status);
}

// Reads from the file pointer on. Zero means the end of the file, or a `size` of zero; a request
// above 1 GiB is cut to that, so a caller that wants more must loop.
Expected<std::size_t, io::Error> read_some(File& file, char* data, std::size_t size) {
  DWORD got = 0;
  // The minimum is taken before the cast: 4 GiB cast straight to a DWORD would be 0, and the empty
  // read would look like the end of the file.
  if (!::ReadFile(handle_of(file), data,
                  static_cast<DWORD>(std::min<std::size_t>(size, k_largest_io)), &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return last_os_error();
  }
  return std::size_t{got};
}

// On a handle opened for synchronous I/O, a read with an OVERLAPPED also moves the file pointer,
// so a read_some after it goes on from the end of this read.
Expected<std::size_t, io::Error> read_at(File& file, std::uint64_t offset, char* data,
                                         std::size_t size) {
  OVERLAPPED place{};
  // The offset goes in as two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  place.Offset = static_cast<DWORD>(offset);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(handle_of(file), data,
                  static_cast<DWORD>(std::min<std::size_t>(size, k_largest_io)), &got, &place)) {
    // With an OVERLAPPED, a read that starts at or past the end fails with this code instead of
    // succeeding with no bytes; both become 0 for the caller.
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return last_os_error();
  }
  return std::size_t{got};
}

Expected<File, io::Error> open_for_writing(const std::filesystem::path& path) {
  // OPEN_ALWAYS sets the last error to ERROR_ALREADY_EXISTS even when it succeeds on an existing
  // file, so only the handle's value tells failure.
  return open_handle(path, GENERIC_WRITE, OPEN_ALWAYS);
}

Expected<File, io::Error> create_for_writing(const std::filesystem::path& path) {
  auto file = open_for_writing(path);
  if (!file) return file;
  // Emptying is a second step after opening, so when it fails, a file that the open created stays
  // behind.
  if (auto error = truncate(*file)) return *error;
  return file;
}

// SetEndOfFile cuts or extends at the file pointer, so the pointer must move first. It stays at
// the new end, where the next write_all starts. A size above the signed 64-bit range turns
// negative and SetFilePointerEx refuses it.
std::optional<io::Error> set_length(File& file, std::uint64_t size) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(handle_of(file), position, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handle_of(file))) {
    return last_os_error();
  }
  return std::nullopt;
}

std::optional<io::Error> write_all(File& file, std::string_view data, std::uint64_t* written) {
  return write_handle_all(handle_of(file), data, written);
}

// Keeps the pieces in order while joining small ones. Pieces of 40, 30 and 64 KiB: the first is
// copied; 40 + 30 exceeds 64, so 40 are written and 30 copied; the last forces those 30 out and is
// then written directly, without a copy.
std::optional<io::Error> write_all_gathered(File& file, std::span<const std::string_view> pieces,
                                            std::uint64_t* written) {
  // Each WriteFile is a call into the system: small pieces are copied into one write.
  constexpr std::size_t k_buffer_size = std::size_t{64} << 10;
  if (written != nullptr) *written = 0;
  AlignedBytes buffer;
  std::size_t used = 0;
  auto write = [&](std::string_view data) -> std::optional<io::Error> {
    std::uint64_t n = 0;
    auto error = write_all(file, data, &n);
    // The count is added before the error is returned, so `*written` includes what write_all
    // reports for a write that failed part way.
    if (written != nullptr) *written += n;
    return error;
  };
  auto flush = [&]() -> std::optional<io::Error> {
    const std::string_view pending(buffer.get(), used);
    // `pending` already holds the old length, so the buffer can be marked empty before the write.
    used = 0;
    return pending.empty() ? std::nullopt : write(pending);
  };
  for (std::string_view piece : pieces) {
    // Besides making room, this keeps the order: a piece of 64 KiB or more exceeds the limit
    // whenever anything is buffered, so the direct write below never overtakes earlier bytes.
    if (used + piece.size() > k_buffer_size) {
      if (auto error = flush()) return error;
    }
    if (piece.size() >= k_buffer_size) {
      if (auto error = write(piece)) return error;
      continue;
    }
    // Allocated at the first small piece, so a call with large pieces only needs no buffer.
    if (buffer.get() == nullptr) buffer = allocate_aligned(k_buffer_size);
    std::memcpy(buffer.get() + used, piece.data(), piece.size());
    used += piece.size();
  }
  return flush();
}

// A File that is already closed counts as success. The handle leaves the File before CloseHandle,
// so a later close() does not close the same value again, even after a failure here.
std::optional<io::Error> close_checked(File& file) {
  if (!file.is_open()) return std::nullopt;
  HANDLE handle = reinterpret_cast<HANDLE>(file.release());
  if (!::CloseHandle(handle)) return last_os_error();
  return std::nullopt;
}

Expected<BY_HANDLE_FILE_INFORMATION, io::Error> handle_information(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return last_os_error();
  return info;
}

namespace {

Expected<FileIdentity, io::Error> identity_of(HANDLE handle,
                                              const BY_HANDLE_FILE_INFORMATION& info) {
  return identity_on_volume(handle, volume_of(handle, info.dwVolumeSerialNumber));
}

}  // namespace

Expected<FileIdentity, io::Error> identity(const File& file) {
  auto info = handle_information(handle_of(file));
  if (!info) return std::move(info.error());
  return identity_of(handle_of(file), *info);
}

Expected<FileStatus, io::Error> status(const File& file) {
  auto info = handle_information(handle_of(file));
  if (!info) return std::move(info.error());
  auto id = identity_of(handle_of(file), *info);
  if (!id) return std::move(id.error());
  const bool directory = (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301 bytes.
  return FileStatus{*id, type_of_handle(handle_of(file), directory), info->nNumberOfLinks,
                    (std::uint64_t{info->nFileSizeHigh} << 32) | info->nFileSizeLow};
}

namespace {

// A file's access list and whether it is protected from inheritance; the descriptor owns both.
struct AccessList {
  PACL dacl = nullptr;  // within `descriptor`
  LocalMemory<void> descriptor;
  bool is_protected = false;

  // One entry without INHERITED_ACE is enough to make the list the file's own. An entry that
  // cannot be read counts the same way, so doubt leads to copying the list, not to losing it.
  AccessEntries entries() const noexcept {
    if (dacl == nullptr) return AccessEntries::none;
    // An empty list grants nobody anything: that is the file's own, not what it inherits.
    if (dacl->AceCount == 0) return AccessEntries::own;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) return AccessEntries::own;
      if (!(static_cast<const ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE)) {
        return AccessEntries::own;
      }
    }
    return AccessEntries::inherited_only;
  }

  // Compares bytes, not meaning: lists that grant the same in another entry order count as
  // different, which costs only a needless copy. A null list equals only another null one.
  bool same_as(const AccessList& other) const noexcept {
    if (is_protected != other.is_protected) return false;
    if (dacl == nullptr || other.dacl == nullptr) return dacl == other.dacl;
    return dacl->AclSize == other.dacl->AclSize &&
           std::memcmp(dacl, other.dacl, dacl->AclSize) == 0;
  }
};

std::optional<io::Error> read_access_list(HANDLE handle, AccessList& list) {
  DWORD code = ::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, &list.dacl, nullptr, &list.descriptor.pointer);
  // GetSecurityInfo returns its error code directly, so the code is used and not the last error.
  if (code != ERROR_SUCCESS) return os_error(static_cast<int>(code));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(list.descriptor.pointer, &control, &revision);
  list.is_protected = (control & SE_DACL_PROTECTED) != 0;
  return std::nullopt;
}

}  // namespace

Expected<bool, io::Error> is_encrypted(const File& file) {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &info, sizeof info)) {
    return last_os_error();
  }
  return (info.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}

Expected<bool, io::Error> copy_metadata(const File& from, File& to) {
  FILE_BASIC_INFO source{};
  FILE_BASIC_INFO target{};
  if (!::GetFileInformationByHandleEx(handle_of(from), FileBasicInfo, &source, sizeof source) ||
      !::GetFileInformationByHandleEx(handle_of(to), FileBasicInfo, &target, sizeof target)) {
    return last_os_error();
  }
  // Checked before anything is changed, so a refusal leaves `to` as it was.
  if (!keeps_encryption(source.FileAttributes, target.FileAttributes)) {
    // Where no encrypted file could be had for it: refused like an access list that cannot be
    // given, and the file is written in place.
    return io::Error::custom(io::ErrorKind::PermissionDenied,
                             "the file is encrypted and a new file beside it would not be");
  }
  bool changed = false;
  FILE_BASIC_INFO attributes{};  // times of zero are left as they are
  attributes.FileAttributes = kept_attributes(source.FileAttributes);
  // Both sides are reduced to the kept attributes first, so a difference in storage attributes
  // alone, such as compression, causes no call.
  if (attributes.FileAttributes != kept_attributes(target.FileAttributes)) {
    if (!::SetFileInformationByHandle(handle_of(to), FileBasicInfo, &attributes,
                                      sizeof attributes)) {
      return last_os_error();
    }
    changed = true;
  }
  // The access list, where it is not what the new file inherits anyway.
  AccessList old_list;
  if (auto error = read_access_list(handle_of(from), old_list)) return std::move(*error);
  // An unprotected list of inherited entries ends the work here, before the new file's list is
  // even read.
  if (!copies_access_list(old_list.entries(), old_list.is_protected)) return changed;
  AccessList new_list;
  if (auto error = read_access_list(handle_of(to), new_list)) return std::move(*error);
  if (old_list.same_as(new_list)) return changed;
  // The right to change it is asked for only now, on a handle of its own: the new file was made
  // without it, which a share's "Change" permission does not grant.
  UniqueHandle writable(::ReOpenFile(handle_of(to), WRITE_DAC, k_share_all, 0));
  if (!writable) return last_os_error();
  // Protection is not part of the list itself, so it needs its own flag. Without it, a file cut
  // off from inheritance could be replaced by one that takes entries from its directory.
  SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION | (old_list.is_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD code = ::SetSecurityInfo(writable.get(), SE_FILE_OBJECT, which, nullptr, nullptr,
                                 old_list.dacl, nullptr);
  // The result is already in `code`, so closing the handle first cannot overwrite the error.
  writable.reset();
  if (code != ERROR_SUCCESS) return os_error(static_cast<int>(code));
  return true;
}

Expected<EntryType, io::Error> type_following_links(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data)) {
    return last_os_error();
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryType::directory
                                                            : EntryType::regular;
}

}  // namespace converter::platform
