// The Windows side of directory.h: directories open as handles, names as extended-length paths.

#include "platform/file_windows.h"
// After windows.h:
#include <winternl.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/windows_path.h"

namespace converter::platform {

namespace {

constexpr DWORD k_name_surrogate = 0x20000000;  // reparse tags of links (symbolic links, junctions)

io::Error link_error() {
  return io::Error::custom(io::ErrorKind::FilesystemLoop, "is a link, which is not followed");
}

// Whether the open handle is a symbolic link, a junction or another name surrogate.
bool is_name_surrogate(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return false;
  }
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (info.ReparseTag & k_name_surrogate);
}

// Opens `name` in the directory open as `parent`, by the handle: the Windows form of openat. No
// component above it is looked up again, so a folder swapped for a junction after it was checked
// cannot lead elsewhere, and the cost does not grow with the depth. A link in the last place is
// refused; a reparse point that is not a link (a cloud or deduplicated file) is opened again the
// ordinary way, so that its data is read.
Expected<HANDLE, io::Error> open_relative(HANDLE parent, const std::wstring& name,
                                          ACCESS_MASK access, ULONG options) {
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return os_error(ERROR_FILENAME_EXCED_RANGE);
  auto open = [&](ULONG extra, HANDLE* handle) {
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<wchar_t*>(name.c_str());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK status{};
    return ::NtCreateFile(handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status,
                          nullptr, 0, k_share_all, FILE_OPEN,
                          options | FILE_SYNCHRONOUS_IO_NONALERT | extra, nullptr, 0);
  };
  HANDLE raw = INVALID_HANDLE_VALUE;
  NTSTATUS result = open(FILE_OPEN_REPARSE_POINT, &raw);
  if (result < 0) return os_error(static_cast<int>(::RtlNtStatusToDosError(result)));
  UniqueHandle handle(raw);
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info) &&
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    handle.reset();
    if (info.ReparseTag & k_name_surrogate) return link_error();
    result = open(0, &raw);
    if (result < 0) return os_error(static_cast<int>(::RtlNtStatusToDosError(result)));
    handle.reset(raw);
    if (is_name_surrogate(handle.get())) return link_error();
  }
  return handle.release();
}

// Whether another program holds the file at `full` open without delete sharing.
bool held_at(const std::wstring& full) {
  // A program that looks at the file for a moment (a scanner) is waited for; one that keeps it
  // open is not. A refused right to delete is no program holding it.
  UniqueHandle handle;
  with_retries(
      [&] {
        handle.reset(open_raw(full, DELETE, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
        return static_cast<bool>(handle);
      },
      [](unsigned long code) noexcept { return code == ERROR_SHARING_VIOLATION; });
  if (handle) return false;
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// What the name at `full` holds, links not followed.
EntryType type_at(const std::wstring& full) {
  DWORD attributes = ::GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryType::missing;
  const EntryType plain =
      (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryType::directory : EntryType::regular;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return plain;
  UniqueHandle handle(open_raw(full, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle) return plain;
  return is_name_surrogate(handle.get()) ? EntryType::symlink : plain;
}

// One batch of a directory's listing as the system returns it, and the next entry's place in it.
// Made at the first entry asked for and given back when the listing ends, so that a directory
// kept open after its listing costs only its handle.
struct ListingBatch {
  static constexpr std::size_t k_size = 64 * 1024;
  std::unique_ptr<std::uint64_t[]> data;
  std::size_t next = 0;
  bool have = false;
  bool started = false;
  bool done = false;
};

}  // namespace

struct Directory::State {
  UniqueHandle handle;  // what lies below is opened relative to it
  // Its volume, asked once at the top. What is opened below is on the same volume: links,
  // junctions and mount points are never entered.
  Volume volume;
  std::wstring path;  // absolute and extended-length: the names in it as the system is given them
  ListingBatch listing;
};

namespace {

constexpr DWORD k_directory_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

}  // namespace

Expected<Directory, io::Error> Directory::open(const std::filesystem::path& path) {
  std::wstring full = system_path(path);
  UniqueHandle handle(
      open_raw(full, k_directory_access, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle) return last_os_error();
  auto info = handle_information(handle.get());
  if (!info) return std::move(info.error());
  auto state = std::make_unique<State>();
  state->volume = volume_of(handle.get(), info->dwVolumeSerialNumber);
  state->handle = std::move(handle);
  state->path = std::move(full);
  return Directory(std::move(state));
}

Expected<Directory, io::Error> Directory::open_directory(const Name& name) const {
  auto opened =
      open_relative(m_state->handle.get(), name, FILE_LIST_DIRECTORY, FILE_DIRECTORY_FILE);
  if (!opened) return std::move(opened.error());
  UniqueHandle handle(*opened);
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof standard) ||
      !standard.Directory) {
    return os_error(ERROR_DIRECTORY);
  }
  auto state = std::make_unique<State>();
  state->handle = std::move(handle);
  state->volume = m_state->volume;
  state->path = join_path(m_state->path, name);
  return Directory(std::move(state));
}

Expected<File, io::Error> Directory::open_file(const Name& name, FileStatus* status) const {
  auto handle = open_relative(m_state->handle.get(), name, GENERIC_READ, FILE_NON_DIRECTORY_FILE);
  // Another program that opened the file without sharing for a moment is waited for.
  for (int failures = 1; !handle; ++failures) {
    const std::optional<int> code = handle.error().os_code();
    if (!code || *code <= 0 || !source_may_be_held_briefly(static_cast<unsigned long>(*code))) {
      break;
    }
    const std::optional<std::chrono::milliseconds> wait = wait_before_retry(failures);
    if (!wait) break;
    ::Sleep(static_cast<DWORD>(wait->count()));
    handle = open_relative(m_state->handle.get(), name, GENERIC_READ, FILE_NON_DIRECTORY_FILE);
  }
  if (!handle) return std::move(handle.error());
  return disk_file(File(reinterpret_cast<std::intptr_t>(*handle)), status, &m_state->volume);
}

Expected<FileIdentity, io::Error> Directory::identity() const {
  return identity_on_volume(m_state->handle.get(), m_state->volume);
}

std::intptr_t Directory::handle() const noexcept {
  return reinterpret_cast<std::intptr_t>(m_state->handle.get());
}

std::wstring path_in(const Directory& directory, std::string_view name) {
  return join_path(directory.m_state->path, path_from_utf8(name).native());
}

EntryType Directory::type_of(const std::string& name) const noexcept {
  try {
    return type_at(path_in(*this, name));
  } catch (...) {
    return EntryType::missing;
  }
}

Expected<EntryType, io::Error> Directory::type_following_links(const std::string& name) const {
  return platform::type_following_links(path_in(*this, name));
}

io::Error Directory::not_writable_error(const std::string& name) const {
  // What CreateFile says of a directory opened for writing.
  if (type_of(name) == EntryType::directory) return os_error(ERROR_ACCESS_DENIED);
  return io::Error::custom(io::ErrorKind::InvalidInput, "not a regular file");
}

Expected<File, io::Error> Directory::open_for_writing(const std::string& name) const {
  return platform::open_for_writing(path_in(*this, name));
}

Expected<File, io::Error> Directory::open_existing_for_writing(const std::string& name) const {
  // Named pipes live in a namespace of their own; nothing in a directory blocks an open.
  const std::wstring full = system_path(path_in(*this, name));
  HANDLE handle = INVALID_HANDLE_VALUE;
  with_retries([&] {
    handle = open_raw(full, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    return handle != INVALID_HANDLE_VALUE;
  });
  if (handle == INVALID_HANDLE_VALUE) return last_os_error();
  return File(reinterpret_cast<std::intptr_t>(handle));
}

Expected<File, io::Error> Directory::open_to_examine(const std::string& name) const {
  const std::wstring full = path_in(*this, name);
  HANDLE handle = INVALID_HANDLE_VALUE;
  with_retries([&] {
    handle = open_raw(full, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING, 0);
    return handle != INVALID_HANDLE_VALUE;
  });
  if (handle == INVALID_HANDLE_VALUE) return last_os_error();
  return File(reinterpret_cast<std::intptr_t>(handle));
}

bool Directory::held_without_delete_sharing(const std::string& name) const noexcept {
  try {
    return held_at(path_in(*this, name));
  } catch (...) {
    return false;
  }
}

Expected<FileIdentity, io::Error> Directory::identity_of_own(const File& file) const {
  return identity_on_volume(handle_of(file), m_state->volume);
}

Directory::Directory(std::unique_ptr<State> state) noexcept : m_state(std::move(state)) {}
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::~Directory() = default;

namespace {

// The type of a listed entry, links not followed; for a reparse point, the EaSize field holds its
// reparse tag.
EntryType type_of_listed(const FILE_FULL_DIR_INFO& info) {
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (info.EaSize & k_name_surrogate)) {
    return EntryType::symlink;
  }
  return (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryType::directory
                                                          : EntryType::regular;
}

// The next batch of the listing of the directory open as `directory`; at the end, `done` without
// an error.
std::optional<io::Error> fill_batch(HANDLE directory, ListingBatch& batch) {
  // Listed from the handle that was checked, not by the name again.
  FILE_INFO_BY_HANDLE_CLASS kind =
      batch.started ? FileFullDirectoryInfo : FileFullDirectoryRestartInfo;
  batch.started = true;
  if (!batch.data)
    batch.data.reset(new std::uint64_t[ListingBatch::k_size / sizeof(std::uint64_t)]);
  if (!::GetFileInformationByHandleEx(directory, kind, batch.data.get(),
                                      static_cast<DWORD>(ListingBatch::k_size))) {
    DWORD code = ::GetLastError();
    batch.done = true;
    batch.data.reset();
    if (code == ERROR_NO_MORE_FILES) return std::nullopt;
    return os_error(static_cast<int>(code));
  }
  batch.have = true;
  batch.next = 0;
  return std::nullopt;
}

}  // namespace

std::optional<Expected<DirEntry, io::Error>> Directory::next() {
  if (m_state == nullptr) return std::nullopt;
  ListingBatch& batch = m_state->listing;
  for (;;) {
    if (!batch.done && !batch.have) {
      if (auto error = fill_batch(m_state->handle.get(), batch)) {
        return Expected<DirEntry, io::Error>(std::move(*error));
      }
    }
    if (batch.done) return std::nullopt;
    const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(
        reinterpret_cast<const unsigned char*>(batch.data.get()) + batch.next);
    if (info->NextEntryOffset == 0) {
      batch.have = false;
    } else {
      batch.next += info->NextEntryOffset;
    }
    std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
    if (name == L"." || name == L"..") continue;
    return Expected<DirEntry, io::Error>(DirEntry{std::wstring(name), type_of_listed(*info)});
  }
}

std::size_t directories_kept_open() noexcept {
  // Handles are plentiful, and a listed directory holds nothing else: a deep tree is walked
  // without opening a directory twice.
  return 4096;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(to_wide(text));
}

std::string name_to_text(const Name& name) {
  return to_utf8(name);
}

std::optional<char> forbidden_name_character(std::string_view name) noexcept {
  // ':' would open an alternate data stream of another file; the others, and control characters,
  // names may not hold.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return c;
    if (std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) return c;
  }
  return std::nullopt;
}

}  // namespace converter::platform
