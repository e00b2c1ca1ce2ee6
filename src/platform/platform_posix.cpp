#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/posix_api.h"

namespace converter::platform {

namespace {

// strerror_r comes in two flavours; overloads pick the one this C library has.
[[maybe_unused]] std::string strerror_result(int rc, const char* buffer) {
  return rc == 0 ? std::string(buffer) : std::string("Unknown error");
}
[[maybe_unused]] std::string strerror_result(const char* text, const char*) {
  return std::string(text);
}

EntryType type_of_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) return EntryType::fifo_or_socket;
  return EntryType::device;
}

io::Error not_regular_error(mode_t mode) {
  const char* what = "not a regular file";
  if (S_ISFIFO(mode)) what = "is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) what = "is a socket, not a regular file";
  if (S_ISCHR(mode)) what = "is a character device, not a regular file";
  if (S_ISBLK(mode)) what = "is a block device, not a regular file";
  if (S_ISDIR(mode)) what = "is a directory, not a regular file";
  return io::Error::custom(io::ErrorKind::InvalidInput, what);
}

std::optional<io::Error> write_fd_all(int fd, std::string_view data,
                                      std::uint64_t* written = nullptr) {
  if (written != nullptr) *written = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return io::Error::custom(io::ErrorKind::WriteZero, "failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
    if (written != nullptr) *written += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace

io::Error last_os_error() {
  return os_error(errno);
}

io::ErrorKind os_error_kind(int code) noexcept {
  using K = io::ErrorKind;
  switch (code) {
    case ENOENT: return K::NotFound;
    case EACCES:
    case EPERM: return K::PermissionDenied;
    case EEXIST: return K::AlreadyExists;
    case EISDIR: return K::IsADirectory;
    case ENOTDIR: return K::NotADirectory;
    case EINVAL: return K::InvalidInput;
    case ENOSPC: return K::StorageFull;
    case EFBIG: return K::FileTooLarge;
    case EROFS: return K::ReadOnlyFilesystem;
    case ENAMETOOLONG: return K::InvalidFilename;
    case ELOOP: return K::FilesystemLoop;
    case EBUSY: return K::ResourceBusy;
    case EINTR: return K::Interrupted;
    case EAGAIN: return K::WouldBlock;
    case ENOMEM: return K::OutOfMemory;
    default: return K::Uncategorized;
  }
}

std::string os_error_text(int code) {
  char buffer[256] = {};
  return strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
}

void prepare_process() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // A closed standard stream would hand its number to the next file opened, and console output
  // would land in that file. Keep the numbers taken.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

std::optional<io::Error> write_stdout(std::string_view text) {
  return write_fd_all(1, text);
}

void write_stderr(std::string_view text) noexcept {
  (void)write_fd_all(2, text);
}

std::optional<ConsoleFacts> console_facts() noexcept {
  return std::nullopt;
}

std::size_t usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void discard_console_input() noexcept {}

bool wait_for_key(std::chrono::milliseconds) noexcept {
  return false;
}

Language user_language() noexcept {
  return Language::english;
}

void set_console_title(std::string_view) noexcept {}

void restore_console_title() noexcept {}

void allow_console_selection(bool) noexcept {}

std::tm local_time(std::time_t time) noexcept {
  std::tm result{};
  ::localtime_r(&time, &result);
  return result;
}

std::optional<char> forbidden_name_character(std::string_view name) noexcept {
  // A backslash is allowed here, but would name a folder on Windows: refused on both.
  std::size_t at = name.find_first_of(std::string_view("/\\\0", 3));
  if (at == std::string_view::npos) return std::nullopt;
  return name[at];
}

void File::close() noexcept {
  if (is_open()) {
    ::close(fd_of(*this));
    m_handle = k_closed;
  }
}

namespace {

FileStatus status_of(const struct stat& st) {
  return FileStatus{
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      type_of_mode(st.st_mode), static_cast<std::uint64_t>(st.st_nlink),
      static_cast<std::uint64_t>(st.st_size)};
}

// Takes an fd just opened for reading and keeps it only when it is a regular file.
Expected<File, io::Error> regular_file_for_reading(int fd, FileStatus* status) {
  if (fd < 0) return last_os_error();
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return not_regular_error(st.st_mode);
  if (status != nullptr) *status = status_of(st);
  return file;
}

constexpr int k_read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_fifo_or_socket(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode);
}

}  // namespace

Expected<File, io::Error> open_for_reading(const std::filesystem::path& path, FileStatus* status) {
  return regular_file_for_reading(::open(path.c_str(), k_read_flags), status);
}

Expected<std::size_t, io::Error> read_some(File& file, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_of(file), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Expected<std::size_t, io::Error> read_at(File& file, std::uint64_t offset, char* data,
                                         std::size_t size) {
  for (;;) {
    ssize_t n = ::pread(fd_of(file), data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Expected<File, io::Error> create_for_writing(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_os_error();
  return File(fd);
}

namespace {

// `at`: the directory that `path` is relative to (AT_FDCWD: the working directory).
Expected<File, io::Error> open_for_writing_at(int at, const char* path) {
  int fd = ::openat(at, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return last_os_error();
  return File(fd);
}

Expected<File, io::Error> open_existing_for_writing_at(int at, const char* path) {
  // Opening a FIFO for writing waits for a reader, or fails without one; neither may happen.
  struct stat st {};
  if (::fstatat(at, path, &st, 0) == 0 && is_fifo_or_socket(st.st_mode)) {
    return not_regular_error(st.st_mode);
  }
  int fd = ::openat(at, path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  File file(fd);
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (is_fifo_or_socket(st.st_mode)) return not_regular_error(st.st_mode);
  // A device is written as any file: with blocking writes.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace

Expected<File, io::Error> open_existing_for_writing(const std::filesystem::path& path) {
  return open_existing_for_writing_at(AT_FDCWD, path.c_str());
}

std::optional<io::Error> set_length(File& file, std::uint64_t size) {
  if (::ftruncate(fd_of(file), static_cast<off_t>(size)) != 0) return last_os_error();
  return std::nullopt;
}

std::optional<io::Error> write_all(File& file, std::string_view data, std::uint64_t* written) {
  return write_fd_all(fd_of(file), data, written);
}

std::optional<io::Error> close_checked(File& file) {
  if (!file.is_open()) return std::nullopt;
  int fd = fd_of(file);
  file.release();
  // Linux closes the descriptor even when close reports an error; it is not retried.
  if (::close(fd) != 0 && errno != EINTR) return last_os_error();
  return std::nullopt;
}

Expected<FileIdentity, io::Error> identity(const File& file) {
  auto st = status(file);
  if (!st) return std::move(st.error());
  return st->identity;
}

Expected<FileStatus, io::Error> status(const File& file) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return last_os_error();
  return status_of(st);
}

namespace {

// The names of the extended attributes of `fd`, each ended by a zero byte; empty where the file
// system has none.
Expected<std::string, io::Error> attribute_names(int fd) {
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return std::string();
      return last_os_error();
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    if (size == 0) return names;
    ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return names;
    }
    if (errno != ERANGE) return last_os_error();  // grown meanwhile: once more
  }
}

Expected<std::string, io::Error> attribute_value(int fd, const char* name) {
  for (;;) {
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return last_os_error();
    std::string value(static_cast<std::size_t>(size), '\0');
    if (size == 0) return value;
    ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return last_os_error();
  }
}

bool holds_name(std::string_view names, std::string_view name) {
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\0', at);
    if (end == std::string_view::npos) end = names.size();
    if (names.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

constexpr const char* k_access_acl = "system.posix_acl_access";

// Every extended attribute of `from` onto `to`, the access control list among them. An access list
// that `to` inherited from its directory and `from` does not have goes.
Expected<bool, io::Error> copy_attributes(int from, int to) {
  bool changed = false;
  auto names = attribute_names(from);
  if (!names) return std::move(names.error());
  auto own = attribute_names(to);
  if (!own) return std::move(own.error());
  for (std::size_t at = 0; at < names->size();) {
    const char* name = names->data() + at;
    at += std::strlen(name) + 1;
    auto value = attribute_value(from, name);
    if (!value) {
      if (value.error().os_code() == ENODATA) continue;  // removed meanwhile
      return std::move(value.error());
    }
    // One the new file has already (a security label, say) is left alone when equal, since
    // setting it may need a privilege that keeping the same value does not.
    if (holds_name(*own, name)) {
      auto present = attribute_value(to, name);
      if (present && *present == *value) continue;
    }
    if (::fsetxattr(to, name, value->data(), value->size(), 0) != 0) return last_os_error();
    changed = true;
  }
  if (holds_name(*own, k_access_acl) && !holds_name(*names, k_access_acl)) {
    if (::fremovexattr(to, k_access_acl) == 0) {
      changed = true;
    } else if (errno != ENODATA) {
      return last_os_error();
    }
  }
  return changed;
}

}  // namespace

Expected<bool, io::Error> is_encrypted(const File&) {
  return false;
}

Expected<bool, io::Error> copy_metadata(const File& from, File& to) {
  struct stat source {};
  struct stat target {};
  if (::fstat(fd_of(from), &source) != 0 || ::fstat(fd_of(to), &target) != 0) {
    return last_os_error();
  }
  // The owner first: changing it may clear set-id bits, which the mode then restores.
  const bool owner = source.st_uid != target.st_uid || source.st_gid != target.st_gid;
  if (owner && ::fchown(fd_of(to), source.st_uid, source.st_gid) != 0) return last_os_error();
  const bool mode = owner || (source.st_mode & 07777) != (target.st_mode & 07777);
  if (mode && ::fchmod(fd_of(to), source.st_mode & 07777) != 0) return last_os_error();
  // After the mode: the access list then sets the group bits from its mask, as they are on the
  // old file, and keeps its own group entry.
  auto attributes = copy_attributes(fd_of(from), fd_of(to));
  if (!attributes) return std::move(attributes.error());
  return mode || *attributes;
}

Expected<EntryType, io::Error> type_following_links(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  return type_of_mode(st.st_mode);
}

std::filesystem::path in_working_directory(std::string_view name) {
  // Relative to the working directory, which the program never changes.
  return std::filesystem::path(std::string(name));
}

void* allocate_pages(std::size_t size) noexcept {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(pages, size,
            MADV_HUGEPAGE);  // a hint; without huge pages the memory works all the same
#endif
  return pages;
}

void free_pages(void* pages, std::size_t size) noexcept {
  ::munmap(pages, size);
}

bool prepare_pages(void* pages, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  // Whole pages only: madvise wants an aligned start.
  constexpr std::uintptr_t k_page = 4096;
  auto start = (reinterpret_cast<std::uintptr_t>(pages) + k_page - 1) & ~(k_page - 1);
  auto end = reinterpret_cast<std::uintptr_t>(pages) + size;
  if (end <= start) return true;
  return ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0;
#else
  (void)pages;
  (void)size;
  return false;
#endif
}

struct Directory::State {
  explicit State(int descriptor) noexcept : fd(descriptor) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (listing != nullptr) {
      ::closedir(listing);
    } else {
      ::close(fd);
    }
  }
  int fd = -1;
  DIR* listing = nullptr;  // made from `fd` at the first entry asked for; owns it from then on
  bool failed = false;
};

Directory::Directory(std::unique_ptr<State> state) noexcept : m_state(std::move(state)) {}
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::~Directory() = default;

Expected<Directory, io::Error> Directory::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  return Directory(std::make_unique<State>(fd));
}

Expected<Directory, io::Error> Directory::open_directory(const Name& name) const {
  // O_NOFOLLOW refuses a link in the last place; every place before it is this directory.
  int fd = ::openat(m_state->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  return Directory(std::make_unique<State>(fd));
}

Expected<File, io::Error> Directory::open_file(const Name& name, FileStatus* status) const {
  return regular_file_for_reading(::openat(m_state->fd, name.c_str(), k_read_flags | O_NOFOLLOW),
                                  status);
}

Expected<FileIdentity, io::Error> Directory::identity() const {
  struct stat st {};
  if (::fstat(m_state->fd, &st) != 0) return last_os_error();
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

EntryType Directory::type_of(const std::string& name) const noexcept {
  struct stat st {};
  if (::fstatat(m_state->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryType::missing;
  }
  return type_of_mode(st.st_mode);
}

Expected<EntryType, io::Error> Directory::type_following_links(const std::string& name) const {
  struct stat st {};
  if (::fstatat(m_state->fd, name.c_str(), &st, 0) != 0) return last_os_error();
  return type_of_mode(st.st_mode);
}

io::Error Directory::not_writable_error(const std::string& name) const {
  struct stat st {};
  if (::fstatat(m_state->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return not_regular_error(0);
  }
  // What open(2) says of a directory; a FIFO or socket is never opened at all.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  return not_regular_error(st.st_mode);
}

Expected<File, io::Error> Directory::open_for_writing(const std::string& name) const {
  return open_for_writing_at(m_state->fd, name.c_str());
}

Expected<File, io::Error> Directory::open_existing_for_writing(const std::string& name) const {
  return open_existing_for_writing_at(m_state->fd, name.c_str());
}

Expected<File, io::Error> Directory::open_to_examine(const std::string& name) const {
  // For reading, which a file of one's own that is read-only (and replaced all the same) allows;
  // for writing where only that is allowed. A FIFO is never opened: it could wait for a writer.
  struct stat st {};
  const int at = m_state->fd;
  if (::fstatat(at, name.c_str(), &st, 0) == 0 && is_fifo_or_socket(st.st_mode)) {
    return not_regular_error(st.st_mode);
  }
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) return open_existing_for_writing(name);
  if (fd < 0) return last_os_error();
  File file(fd);
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (is_fifo_or_socket(st.st_mode)) return not_regular_error(st.st_mode);
  return file;
}

bool Directory::held_without_delete_sharing(const std::string&) const noexcept {
  return false;
}

std::intptr_t Directory::handle() const noexcept {
  return m_state->fd;
}

Expected<FileIdentity, io::Error> Directory::identity_of_own(const File& file) const {
  return platform::identity(file);
}

namespace {

// The type of the listed entry `entry` of the directory open as `fd`, links not followed; asked
// of the system where the listing does not tell.
Expected<EntryType, io::Error> type_of_listed(int fd, const dirent& entry) {
  unsigned char type = entry.d_type;
  switch (type) {
    case DT_REG: return EntryType::regular;
    case DT_DIR: return EntryType::directory;
    case DT_LNK: return EntryType::symlink;
    case DT_FIFO:
    case DT_SOCK: return EntryType::fifo_or_socket;
    case DT_CHR:
    case DT_BLK: return EntryType::device;
    default: break;
  }
  struct stat st {};
  if (::fstatat(fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  return type_of_mode(st.st_mode);
}

}  // namespace

std::optional<Expected<DirEntry, io::Error>> Directory::next() {
  if (m_state == nullptr || m_state->failed) return std::nullopt;
  if (m_state->listing == nullptr) {
    // From here on the listing owns the descriptor; it stays usable for openat.
    m_state->listing = ::fdopendir(m_state->fd);
    if (m_state->listing == nullptr) {
      m_state->failed = true;
      return Expected<DirEntry, io::Error>(last_os_error());
    }
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(m_state->listing);
    if (entry == nullptr) {
      if (errno == 0) return std::nullopt;
      // A listing that failed once is not trusted for further entries.
      m_state->failed = true;
      return Expected<DirEntry, io::Error>(last_os_error());
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto type = type_of_listed(m_state->fd, *entry);
    if (!type) return Expected<DirEntry, io::Error>(std::move(type.error()));
    return Expected<DirEntry, io::Error>(DirEntry{std::string(name), *type});
  }
}

std::size_t directories_kept_open() noexcept {
  // Descriptors are few (often 1,024 a process); a directory closed to stay within this is
  // reopened when its remaining entries are needed.
  return 10;
}

std::size_t allow_open_files(std::size_t wanted) noexcept {
  constexpr std::size_t k_unlimited = std::size_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return k_unlimited;
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  if (target > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t free_descriptors(std::size_t wanted) noexcept {
  const std::size_t limit = allow_open_files(wanted);
  // Only descriptors below the limit take a number that an open could have been given.
  std::size_t open = 0;
  bool counted = false;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || static_cast<int>(fd) == own) continue;
      if (fd < limit) ++open;
    }
    ::closedir(listing);
    counted = true;
  }
  if (!counted) {
    // No /proc: every number asked, as far as that stays cheap.
    const std::size_t asked = std::min<std::size_t>(limit, std::size_t{1} << 16);
    for (std::size_t fd = 0; fd < asked; ++fd) {
      if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
    }
  }
  return limit > open ? limit - open : 0;
}

bool is_out_of_handles(const io::Error& error) noexcept {
  return error.os_code() == EMFILE || error.os_code() == ENFILE;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string name_to_text(const std::filesystem::path::string_type& name) {
  return utf8_lossy(name);
}

}  // namespace converter::platform
