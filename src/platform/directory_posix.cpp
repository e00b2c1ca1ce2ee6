// The POSIX side of directory.h: directories open as descriptors, everything opened relative to
// them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/file_posix.h"

namespace converter::platform {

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

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string name_to_text(const Name& name) {
  return utf8_lossy(name);
}

std::optional<char> forbidden_name_character(std::string_view name) noexcept {
  // A backslash is allowed here, but would name a folder on Windows: refused on both.
  std::size_t at = name.find_first_of(std::string_view("/\\\0", 3));
  if (at == std::string_view::npos) return std::nullopt;
  return name[at];
}

}  // namespace converter::platform
