#include "platform/windows_api.h"
// After windows.h:
#include <aclapi.h>
#include <winternl.h>

#include <bit>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/kept_metadata.h"
#include "platform/platform.h"
#include "platform/windows_path.h"

namespace converter::platform {

namespace {

constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD k_name_surrogate = 0x20000000;  // reparse tags of links (symbolic links, junctions)
constexpr DWORD k_largest_io = DWORD{1} << 30;

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t unit = wide[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      char32_t low = wide[++i];
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

bool is_console(HANDLE handle) noexcept {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(handle, &mode) != 0;
}

// Hands `data` to `write(pointer, count, &written)` in pieces of at most `largest` units until all
// of it is taken; a call that takes nothing is an error.
template <typename Char, typename Write>
std::optional<io::Error> write_pieces(std::basic_string_view<Char> data, std::size_t largest,
                                      Write write, std::uint64_t* taken = nullptr) {
  if (taken != nullptr) *taken = 0;
  while (!data.empty()) {
    DWORD piece = static_cast<DWORD>(std::min(data.size(), largest));
    DWORD written = 0;
    if (!write(data.data(), piece, &written)) return last_os_error();
    if (written == 0)
      return io::Error::custom(io::ErrorKind::WriteZero, "failed to write whole buffer");
    data.remove_prefix(written);
    if (taken != nullptr) *taken += written;
  }
  return std::nullopt;
}

std::optional<io::Error> write_handle_all(HANDLE handle, std::string_view data,
                                          std::uint64_t* written = nullptr) {
  return write_pieces(
      data, k_largest_io,
      [handle](const char* p, DWORD n, DWORD* taken) {
        return ::WriteFile(handle, p, n, taken, nullptr) != 0;
      },
      written);
}

// A console shows UTF-16; redirected output gets the UTF-8 bytes unchanged.
std::optional<io::Error> write_standard(DWORD which, std::string_view text) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return os_error(ERROR_INVALID_HANDLE);
  if (!is_console(handle)) return write_handle_all(handle, text);
  std::wstring wide = to_wide(text);
  return write_pieces(std::wstring_view(wide), 8192,
                      [handle](const wchar_t* p, DWORD n, DWORD* written) {
                        return ::WriteConsoleW(handle, p, n, written, nullptr) != 0;
                      });
}

std::wstring working_directory_path() {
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

// The path handed to the system for `path`: always absolute and extended-length. A relative path
// is joined to the working directory name by name, exactly as the names are; an absolute one (only
// tests give those) is completed by the system first.
std::wstring system_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.starts_with(L"\\\\?\\")) return text;
  if (path.has_root_name() || path.has_root_directory()) {
    DWORD size = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    DWORD length = ::GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return text;
    full.resize(length);
    return extended_length_path(full);
  }
  std::wstring result = working_directory();
  for (const auto& part : path) {
    if (part.native() == L"." || part.native().empty()) continue;
    result = join_path(result, part.native());
  }
  return result;
}

HANDLE open_raw(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  return ::CreateFileW(path.c_str(), access, k_share_all, nullptr, disposition, flags, nullptr);
}

Expected<File, io::Error> open_handle(const std::filesystem::path& path, DWORD access,
                                      DWORD disposition) {
  HANDLE handle = open_raw(system_path(path), access, disposition, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) return last_os_error();
  return File(reinterpret_cast<std::intptr_t>(handle));
}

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

}  // namespace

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

// What an identity needs of a volume: its serial number, whether its indices last, and whether
// they take 128 bits.
struct Volume {
  DWORD serial = 0;
  VolumeFacts facts;
  // ReFS documents that its 64-bit index is not unique; its files are told apart by the 128-bit
  // one (FileIdInfo). Elsewhere the 64-bit index is the whole of it, and cheaper to ask: Wine
  // looks the volume up by the whole path for every FileIdInfo.
  bool wide_indices = false;
};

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

// The identity of the file open as `handle` on `volume`.
Expected<FileIdentity, io::Error> identity_on_volume(HANDLE handle, const Volume& volume) {
  auto index = file_index(handle, volume);
  if (!index) return std::move(index.error());
  return FileIdentity{volume.serial, index->low, index->high,
                      is_lasting_file_index(index->low, index->high, volume.facts)};
}

// What the file open as `handle` is; `directory`: what its attributes say.
EntryType type_of_handle(HANDLE handle, bool directory) noexcept {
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

// Device names (CON, NUL, COM1, ...) open devices; reading those could wait for ever. `volume`:
// the file's volume when it is known from the directory it was opened in.
Expected<File, io::Error> disk_file(File file, FileStatus* status, const Volume* volume = nullptr) {
  if (::GetFileType(handle_of(file)) != FILE_TYPE_DISK) {
    return io::Error::custom(io::ErrorKind::InvalidInput, "is a device, not a regular file");
  }
  if (status != nullptr) {
    auto known = volume ? status_on_volume(handle_of(file), *volume) : platform::status(file);
    if (!known) return std::move(known.error());
    *status = *known;
  }
  return file;
}

}  // namespace

io::Error last_os_error() {
  return os_error(static_cast<int>(::GetLastError()));
}

io::ErrorKind os_error_kind(int code) noexcept {
  using K = io::ErrorKind;
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return K::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return K::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return K::AlreadyExists;
    case ERROR_DIRECTORY: return K::NotADirectory;
    case ERROR_INVALID_PARAMETER: return K::InvalidInput;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return K::StorageFull;
    case ERROR_FILE_TOO_LARGE: return K::FileTooLarge;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return K::InvalidFilename;
    case ERROR_CANT_RESOLVE_FILENAME: return K::FilesystemLoop;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return K::ResourceBusy;
    case ERROR_OPERATION_ABORTED: return K::Interrupted;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return K::OutOfMemory;
    default: return K::Uncategorized;
  }
}

std::string os_error_text(int code) {
  LocalMemory<wchar_t> buffer;  // freed also when the conversion throws
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer.pointer), 0,
      nullptr);
  if (length == 0 || buffer.pointer == nullptr) return "Unknown error " + std::to_string(code);
  std::wstring_view text(buffer.pointer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
  return to_utf8(text);
}

void prepare_process() noexcept {
  // No message boxes for drives without media and the like: a failed open is an error value.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // A file of a cloud folder that is only a placeholder is shown as what it is, and one that
  // cannot be fetched (offline) fails to open or read like any other file that cannot be read,
  // instead of the system hiding what it is (Windows 10 1803 and later).
  using SetPlaceholderMode = CHAR(NTAPI*)(CHAR);
  constexpr CHAR k_expose_placeholders = 2;  // PHCM_EXPOSE_PLACEHOLDERS
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    if (auto set_mode = reinterpret_cast<SetPlaceholderMode>(reinterpret_cast<void*>(
            ::GetProcAddress(ntdll, "RtlSetProcessPlaceholderCompatibilityMode")))) {
      set_mode(k_expose_placeholders);
    }
  }
}

std::optional<io::Error> write_stdout(std::string_view text) {
  return write_standard(STD_OUTPUT_HANDLE, text);
}

void write_stderr(std::string_view text) noexcept {
  try {
    (void)write_standard(STD_ERROR_HANDLE, text);
  } catch (...) {
  }
}

std::optional<ConsoleFacts> console_facts() noexcept {
  DWORD processes[4] = {};
  DWORD count = ::GetConsoleProcessList(processes, 4);
  if (count == 0) return std::nullopt;
  ConsoleFacts facts;
  facts.attached_processes = static_cast<unsigned>(count);
  facts.input_is_console = is_console(::GetStdHandle(STD_INPUT_HANDLE));
  facts.error_is_console = is_console(::GetStdHandle(STD_ERROR_HANDLE));
  // Where the station cannot be asked, it is taken as shown, as it is for a person's session.
  if (HWINSTA station = ::GetProcessWindowStation()) {
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
      facts.window_station_visible = (flags.dwFlags & WSF_VISIBLE) != 0;
    }
  }
  return facts;
}

void allow_console_selection(bool allowed) noexcept {
  static DWORD original = 0;  // the mode before the first change; used on the main thread only
  static bool saved = false;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode)) return;
  if (!saved) {
    original = mode;
    saved = true;
  }
  // QuickEdit is only changed together with ENABLE_EXTENDED_FLAGS.
  const DWORD wanted = allowed ? (original | ENABLE_EXTENDED_FLAGS)
                               : ((mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE});
  ::SetConsoleMode(input, wanted);
}

std::size_t usable_cores() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void discard_console_input() noexcept {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(input)) ::FlushConsoleInputBuffer(input);
}

bool wait_for_key(std::chrono::milliseconds timeout) noexcept {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!is_console(input)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::WaitForSingleObject(input, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) {
      return false;
    }
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &read)) return false;
    if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return true;
  }
}

Language user_language() noexcept {
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_GERMAN ? Language::german
                                                                    : Language::english;
}

namespace {

// The title the console window had before the first change; used on the main thread only.
std::optional<std::wstring>& original_title() noexcept {
  static std::optional<std::wstring> title;
  return title;
}

}  // namespace

void set_console_title(std::string_view title) noexcept {
  try {
    if (!original_title()) {
      // A title holds at most 64 KiB; the call gives the characters it copied, 0 for none.
      std::wstring original(std::size_t{1} << 15, L'\0');
      ::SetLastError(ERROR_SUCCESS);
      DWORD length = ::GetConsoleTitleW(original.data(), static_cast<DWORD>(original.size()));
      if (length == 0 && ::GetLastError() != ERROR_SUCCESS) return;  // no console
      original.resize(length);
      original_title() = std::move(original);
    }
    ::SetConsoleTitleW(to_wide(title).c_str());
  } catch (const std::bad_alloc&) {
    // The title is no more than a courtesy.
  }
}

void restore_console_title() noexcept {
  if (original_title()) ::SetConsoleTitleW(original_title()->c_str());
}

std::tm local_time(std::time_t time) noexcept {
  // The system's time zone, not the C runtime's, which follows a TZ variable when one is set.
  std::int64_t ticks = (static_cast<std::int64_t>(time) + 11644473600LL) * 10000000LL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc_fields{};
  SYSTEMTIME local{};
  std::tm result{};
  if (!::FileTimeToSystemTime(&utc, &utc_fields) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc_fields, &local)) {
    ::localtime_s(&result, &time);
    return result;
  }
  result.tm_year = local.wYear - 1900;
  result.tm_mon = local.wMonth - 1;
  result.tm_mday = local.wDay;
  result.tm_hour = local.wHour;
  result.tm_min = local.wMinute;
  result.tm_sec = local.wSecond;
  result.tm_wday = local.wDayOfWeek;
  result.tm_isdst = -1;
  return result;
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

Expected<std::size_t, io::Error> read_some(File& file, char* data, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(handle_of(file), data,
                  static_cast<DWORD>(std::min<std::size_t>(size, k_largest_io)), &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return last_os_error();
  }
  return std::size_t{got};
}

Expected<std::size_t, io::Error> read_at(File& file, std::uint64_t offset, char* data,
                                         std::size_t size) {
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(offset);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(handle_of(file), data,
                  static_cast<DWORD>(std::min<std::size_t>(size, k_largest_io)), &got, &place)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return last_os_error();
  }
  return std::size_t{got};
}

namespace {

Expected<File, io::Error> open_for_writing(const std::filesystem::path& path) {
  return open_handle(path, GENERIC_WRITE, OPEN_ALWAYS);
}

}  // namespace

Expected<File, io::Error> create_for_writing(const std::filesystem::path& path) {
  auto file = open_for_writing(path);
  if (!file) return file;
  if (auto error = truncate(*file)) return *error;
  return file;
}

Expected<File, io::Error> open_existing_for_writing(const std::filesystem::path& path) {
  // Named pipes live in a namespace of their own; nothing in a directory blocks an open.
  const std::wstring full = system_path(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  with_retries([&] {
    handle = open_raw(full, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    return handle != INVALID_HANDLE_VALUE;
  });
  if (handle == INVALID_HANDLE_VALUE) return last_os_error();
  return File(reinterpret_cast<std::intptr_t>(handle));
}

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

std::optional<io::Error> close_checked(File& file) {
  if (!file.is_open()) return std::nullopt;
  HANDLE handle = reinterpret_cast<HANDLE>(file.release());
  if (!::CloseHandle(handle)) return last_os_error();
  return std::nullopt;
}

namespace {

Expected<BY_HANDLE_FILE_INFORMATION, io::Error> handle_information(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return last_os_error();
  return info;
}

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
  return FileStatus{*id, type_of_handle(handle_of(file), directory), info->nNumberOfLinks,
                    (std::uint64_t{info->nFileSizeHigh} << 32) | info->nFileSizeLow};
}

namespace {

// A file's access list and whether it is protected from inheritance; the descriptor owns both.
struct AccessList {
  PACL dacl = nullptr;  // within `descriptor`
  LocalMemory<void> descriptor;
  bool is_protected = false;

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
  if (!keeps_encryption(source.FileAttributes, target.FileAttributes)) {
    // Where no encrypted file could be had for it: refused like an access list that cannot be
    // given, and the file is written in place.
    return io::Error::custom(io::ErrorKind::PermissionDenied,
                             "the file is encrypted and a new file beside it would not be");
  }
  bool changed = false;
  FILE_BASIC_INFO attributes{};  // times of zero are left as they are
  attributes.FileAttributes = kept_attributes(source.FileAttributes);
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
  if (!copies_access_list(old_list.entries(), old_list.is_protected)) return changed;
  AccessList new_list;
  if (auto error = read_access_list(handle_of(to), new_list)) return std::move(*error);
  if (old_list.same_as(new_list)) return changed;
  // The right to change it is asked for only now, on a handle of its own: the new file was made
  // without it, which a share's "Change" permission does not grant.
  UniqueHandle writable(::ReOpenFile(handle_of(to), WRITE_DAC, k_share_all, 0));
  if (!writable) return last_os_error();
  SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION | (old_list.is_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD code = ::SetSecurityInfo(writable.get(), SE_FILE_OBJECT, which, nullptr, nullptr,
                                 old_list.dacl, nullptr);
  writable.reset();
  if (code != ERROR_SUCCESS) return os_error(static_cast<int>(code));
  return true;
}

namespace {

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

}  // namespace

Expected<EntryType, io::Error> type_following_links(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data)) {
    return last_os_error();
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryType::directory
                                                            : EntryType::regular;
}

std::filesystem::path in_working_directory(std::string_view name) {
  return std::filesystem::path(join_path(working_directory(), path_from_utf8(name).native()));
}

void* allocate_pages(std::size_t size) noexcept {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_pages(void* pages, std::size_t) noexcept {
  ::VirtualFree(pages, 0, MEM_RELEASE);
}

bool prepare_pages(void* pages, std::size_t size) noexcept {
  // The system has no call for it, so each page is touched. The other thread may be writing the
  // same bytes at this moment: a locked "or 0" rewrites whatever it finds in one step, so it
  // never undoes a write, and it makes the page present, which a read would not on every system.
  constexpr std::size_t k_page = 4096;
  auto* bytes = static_cast<unsigned char*>(pages);
  for (std::size_t offset = 0; offset < size; offset += k_page) {
    __atomic_fetch_or(bytes + offset, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
  }
  return true;
}

namespace {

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
  return platform::open_existing_for_writing(path_in(*this, name));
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

std::size_t allow_open_files(std::size_t) noexcept {
  return std::size_t{1} << 20;
}

std::size_t free_descriptors(std::size_t wanted) noexcept {
  return allow_open_files(wanted);
}

bool is_out_of_handles(const io::Error& error) noexcept {
  return error.os_code() == ERROR_TOO_MANY_OPEN_FILES;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(to_wide(text));
}

std::string name_to_text(const std::filesystem::path::string_type& name) {
  return to_utf8(name);
}

}  // namespace converter::platform
