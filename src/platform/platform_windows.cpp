#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <ctime>
#include <limits>
#include <string>

#include "base/text.h"
#include "platform/platform.h"

namespace converter::platform {

namespace {

constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD k_name_surrogate = 0x20000000;  // reparse tags of links (symbolic links, junctions)
constexpr DWORD k_largest_io = DWORD{1} << 30;

HANDLE handle_of(const File& file) noexcept {
  return reinterpret_cast<HANDLE>(file.handle());
}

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
                                      Write write) {
  while (!data.empty()) {
    DWORD piece = static_cast<DWORD>(std::min(data.size(), largest));
    DWORD written = 0;
    if (!write(data.data(), piece, &written)) return last_os_error();
    if (written == 0)
      return io::Error::custom(io::ErrorKind::WriteZero, "failed to write whole buffer");
    data.remove_prefix(written);
  }
  return std::nullopt;
}

std::optional<io::Error> write_handle_all(HANDLE handle, std::string_view data) {
  return write_pieces(data, k_largest_io, [handle](const char* p, DWORD n, DWORD* written) {
    return ::WriteFile(handle, p, n, written, nullptr) != 0;
  });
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

Expected<File, io::Error> open_handle(const std::filesystem::path& path, DWORD access,
                                      DWORD disposition) {
  HANDLE handle = ::CreateFileW(path.c_str(), access, k_share_all, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_os_error();
  return File(reinterpret_cast<std::intptr_t>(handle));
}

}  // namespace

io::Error os_error(int code) {
  return io::Error::os(code, os_error_kind(code), os_error_text(code));
}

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
  wchar_t* buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Unknown error " + std::to_string(code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
  std::string result = to_utf8(text);
  ::LocalFree(buffer);
  return result;
}

void prepare_process() noexcept {
  // No message boxes for drives without media and the like: a failed open is an error value.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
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

std::tm local_time(std::time_t time) noexcept {
  std::tm result{};
  ::localtime_s(&result, &time);
  return result;
}

bool is_plain_file_name(std::string_view name) noexcept {
  // ':' would open an alternate data stream of another file.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

void File::close() noexcept {
  if (is_open()) {
    ::CloseHandle(handle_of(*this));
    m_handle = k_closed;
  }
}

Expected<File, io::Error> open_for_reading(const std::filesystem::path& path) {
  auto file = open_handle(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) return file;
  // Device names (CON, NUL, COM1, ...) open devices; reading those could wait for ever.
  if (::GetFileType(handle_of(*file)) != FILE_TYPE_DISK) {
    return io::Error::custom(io::ErrorKind::InvalidInput, "is a device, not a regular file");
  }
  return file;
}

std::optional<io::Error> read_to_end(File& file, ByteBuffer& buffer) {
  LARGE_INTEGER size{};
  std::size_t expected = 0;
  if (::GetFileSizeEx(handle_of(file), &size) && size.QuadPart > 0) {
    expected = static_cast<std::size_t>(size.QuadPart);
  }
  buffer.set_size(0);
  buffer.reserve(expected + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.capacity()) {
      buffer.set_size(used);
      buffer.reserve(buffer.capacity() * 2);
    }
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.capacity() - used, k_largest_io));
    DWORD got = 0;
    if (!::ReadFile(handle_of(file), buffer.data() + used, chunk, &got, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      buffer.set_size(0);
      return last_os_error();
    }
    if (got == 0) break;
    used += got;
  }
  buffer.set_size(used);
  return std::nullopt;
}

Expected<File, io::Error> create_for_writing(const std::filesystem::path& path) {
  auto file = open_for_writing(path);
  if (!file) return file;
  if (auto error = truncate(*file)) return *error;
  return file;
}

Expected<File, io::Error> open_for_writing(const std::filesystem::path& path) {
  return open_handle(path, GENERIC_WRITE, OPEN_ALWAYS);
}

std::optional<io::Error> truncate(File& file) {
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle_of(file), &size) && size.QuadPart == 0) return std::nullopt;
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(handle_of(file), zero, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handle_of(file))) {
    return last_os_error();
  }
  return std::nullopt;
}

std::optional<io::Error> write_all(File& file, std::string_view data) {
  return write_handle_all(handle_of(file), data);
}

Expected<FileIdentity, io::Error> identity(const File& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(file), &info)) return last_os_error();
  return FileIdentity{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Expected<FileType, io::Error> query_metadata(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return last_os_error();
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileType::directory : FileType::other;
}

std::optional<io::Error> create_directory(const std::filesystem::path& path) {
  if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return last_os_error();
  }
  return std::nullopt;
}

void* allocate_pages(std::size_t size) noexcept {
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_pages(void* pages, std::size_t) noexcept {
  ::VirtualFree(pages, 0, MEM_RELEASE);
}

struct DirListing::State {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool have_data = false;  // `data` holds an entry not yet given out
  bool done = false;
};

Expected<DirListing, io::Error> DirListing::open(const std::filesystem::path& path) {
  auto* state = new State;
  std::wstring pattern = (path / L"*").native();
  state->find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &state->data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (state->find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) {
      delete state;
      return os_error(static_cast<int>(code));
    }
    state->done = true;  // nothing at all matched: an empty listing
  } else {
    state->have_data = true;
  }
  return DirListing(state);
}

DirListing::~DirListing() {
  if (m_state != nullptr) {
    if (m_state->find != INVALID_HANDLE_VALUE) ::FindClose(m_state->find);
    delete m_state;
    m_state = nullptr;
  }
}

std::optional<Expected<DirEntry, io::Error>> DirListing::next() {
  if (m_state == nullptr) return std::nullopt;
  for (;;) {
    if (m_state->done) return std::nullopt;
    if (!m_state->have_data) {
      if (!::FindNextFileW(m_state->find, &m_state->data)) {
        DWORD code = ::GetLastError();
        m_state->done = true;
        if (code == ERROR_NO_MORE_FILES) return std::nullopt;
        return Expected<DirEntry, io::Error>(os_error(static_cast<int>(code)));
      }
    }
    m_state->have_data = false;
    std::wstring_view name = m_state->data.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry entry{std::wstring(name), EntryType::other};
    DWORD attributes = m_state->data.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (m_state->data.dwReserved0 & k_name_surrogate)) {
      entry.type = EntryType::symlink;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.type = EntryType::directory;
    }
    return Expected<DirEntry, io::Error>(std::move(entry));
  }
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(to_wide(text));
}

std::string name_to_text(const std::filesystem::path::string_type& name) {
  return to_utf8(name);
}

}  // namespace converter::platform
