// The Windows side of pending_file.h: a delete-on-close file renamed into place by its handle.

#include <cstring>
#include <vector>

#include "platform/pending_file.h"
#include "platform/windows_api.h"

namespace converter::platform {

namespace {

constexpr int k_name_attempts = 64;

// Windows 10 1607 and later; declared here so that older headers do not matter.
constexpr DWORD k_disposition_delete = 0x1;    // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD k_disposition_on_close = 0x8;  // FILE_DISPOSITION_FLAG_ON_CLOSE
constexpr DWORD k_rename_replace = 0x1;        // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD k_rename_posix = 0x2;          // FILE_RENAME_FLAG_POSIX_SEMANTICS
// Windows 10 1809 and later: a read-only file is replaced too, as everywhere else; the new file
// takes over its attribute.
constexpr DWORD k_rename_ignore_read_only = 0x40;  // FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE
constexpr auto k_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto k_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The errors with which the system refuses to make an encrypted file: EFS is off, not offered by
// the file system or not set up for the user (ERROR_ENCRYPTION_FAILED to
// ERROR_ENCRYPTION_POLICY_DENIES_OPERATION), or the file system knows no such attribute.
bool refuses_encryption(DWORD code) noexcept {
  return (code >= 6000 && code <= 6022) || code == ERROR_NOT_SUPPORTED;
}

bool set_delete_on_close(HANDLE handle, bool remove) noexcept {
  DWORD flags = k_disposition_on_close | (remove ? k_disposition_delete : 0);
  return ::SetFileInformationByHandle(handle, k_disposition_info_ex, &flags, sizeof flags) != 0;
}

bool remove_now(HANDLE handle) noexcept {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Renames the file open as `handle` to `target`, a full path, by its handle: POSIX semantics where
// offered, so that a target open elsewhere (with delete sharing) is replaced too.
std::optional<io::Error> rename_by_handle(HANDLE handle, const std::wstring& target, bool replace) {
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  // FILE_RENAME_INFO holds room for one character: the terminating zero.
  std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
  const DWORD size = static_cast<DWORD>(buffer.size());
  const bool renamed = with_retries([&] {
    info->Flags = k_rename_posix | (replace ? k_rename_replace | k_rename_ignore_read_only : 0);
    if (::SetFileInformationByHandle(handle, k_rename_info_ex, info, size)) return true;
    // Older systems know the POSIX rename but not the flag for read-only files.
    info->Flags = k_rename_posix | (replace ? k_rename_replace : 0);
    if (replace && ::SetFileInformationByHandle(handle, k_rename_info_ex, info, size)) return true;
    // Not offered (older Windows, Wine), or refused: the classic rename decides, and its error
    // is the one reported.
    info->Flags = 0;
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle, FileRenameInfo, info, size) != 0;
  });
  if (renamed) return std::nullopt;
  return last_os_error();
}

// Keeps the file when its handle closes, then gives it the name.
std::optional<io::Error> commit_by_handle(HANDLE handle, bool& delete_on_close,
                                          const std::wstring& target, bool replace) {
  if (delete_on_close) {
    if (!set_delete_on_close(handle, false)) return last_os_error();
    delete_on_close = false;
  }
  return rename_by_handle(handle, target, replace);
}

}  // namespace

PendingFile::~PendingFile() {
  // By its handle, so that it is this file that goes, whatever its name holds now.
  if (m_file.is_open() && !m_committed) (void)remove_now(handle_of(m_file));
}

Expected<PendingFile, io::Error> PendingFile::create(const Directory& directory, NameSource names,
                                                     Encryption encryption) {
  const bool encrypted = encryption == Encryption::encrypted;
  for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
    std::string name = names();
    // Without delete sharing: no other process can remove or rename it while it is open.
    // DELETE: it is renamed by its handle. Not the right to change its access list, which a
    // share's "Change" permission does not grant: that is asked for when it is needed.
    HANDLE handle = ::CreateFileW(
        path_in(directory, name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
        nullptr, CREATE_NEW, encrypted ? FILE_ATTRIBUTE_ENCRYPTED : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      if (encrypted && refuses_encryption(code)) {
        return io::Error::os(static_cast<int>(code), io::ErrorKind::Unsupported,
                             os_error_text(static_cast<int>(code)));
      }
      return os_error(static_cast<int>(code));
    }
    PendingFile pending(directory, File(reinterpret_cast<std::intptr_t>(handle)), std::move(name),
                        std::move(names));
    if (encrypted) {
      // A file system without EFS, or a system where it is off, makes a plain file instead, and
      // says nothing: the attribute tells.
      auto is = is_encrypted(pending.m_file);
      if (!is) return std::move(is.error());
      if (!*is) {
        return io::Error::custom(io::ErrorKind::Unsupported,
                                 "the file system does not encrypt the new file");
      }
    }
    // Where the system offers it, the file goes with the process, however that ends.
    pending.m_delete_on_close = set_delete_on_close(handle, true);
    return pending;
  }
  return io::Error::custom(io::ErrorKind::AlreadyExists, "no free name for a pending file");
}

bool PendingFile::may_stay_open() noexcept {
  return false;
}

Expected<FileIdentity, io::Error> PendingFile::identity_once_named() const {
  return m_directory->identity_of_own(m_file);
}

std::optional<io::Error> PendingFile::commit_new(std::string_view name) {
  if (auto error = commit_by_handle(handle_of(m_file), m_delete_on_close,
                                    path_in(*m_directory, name), false)) {
    return error;
  }
  m_committed = true;
  return std::nullopt;
}

std::optional<io::Error> PendingFile::commit_replacing(std::string_view name) {
  if (auto error = commit_by_handle(handle_of(m_file), m_delete_on_close,
                                    path_in(*m_directory, name), true)) {
    return error;
  }
  m_committed = true;
  return std::nullopt;
}

void remove_abandoned_pending_file(const Directory& directory, std::string_view name) {
  // A live run holds its pending file open without delete sharing: this open then fails.
  UniqueHandle handle(::CreateFileW(path_in(directory, name).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle.get(), &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
      info.nNumberOfLinks == 1 && ::GetFileType(handle.get()) == FILE_TYPE_DISK) {
    (void)remove_now(handle.get());
  }
}

}  // namespace converter::platform
