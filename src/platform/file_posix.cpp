// The POSIX side of file.h, and what file_posix.h shares with the other POSIX sources.

#include "platform/file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/posix_api.h"

namespace converter::platform {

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

bool is_fifo_or_socket(mode_t mode) noexcept {
  return S_ISFIFO(mode) || S_ISSOCK(mode);
}

std::optional<io::Error> write_fd_all(int fd, std::string_view data, std::uint64_t* written) {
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

}  // namespace

Expected<File, io::Error> regular_file_for_reading(int fd, FileStatus* status) {
  if (fd < 0) return last_os_error();
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return not_regular_error(st.st_mode);
  if (status != nullptr) *status = status_of(st);
  return file;
}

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

std::optional<io::Error> set_length(File& file, std::uint64_t size) {
  if (::ftruncate(fd_of(file), static_cast<off_t>(size)) != 0) return last_os_error();
  return std::nullopt;
}

std::optional<io::Error> write_all(File& file, std::string_view data, std::uint64_t* written) {
  return write_fd_all(fd_of(file), data, written);
}

std::optional<io::Error> write_all_gathered(File& file, std::span<const std::string_view> pieces,
                                            std::uint64_t* written) {
  if (written != nullptr) *written = 0;
  constexpr std::size_t k_most = 64;  // pieces in one call, well within IOV_MAX
  std::size_t next = 0;               // the first piece not yet written whole
  std::size_t done = 0;               // the bytes of that piece already written
  while (next != pieces.size()) {
    iovec vectors[k_most];
    int count = 0;
    for (std::size_t i = next; i != pieces.size() && count != k_most; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(done) : pieces[i];
      if (piece.empty()) continue;
      vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    if (count == 0) break;
    const ssize_t n = ::writev(fd_of(file), vectors, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return io::Error::custom(io::ErrorKind::WriteZero, "failed to write whole buffer");
    if (written != nullptr) *written += static_cast<std::uint64_t>(n);
    // Past the pieces the call took whole, and into the one it took in part.
    auto left = static_cast<std::size_t>(n);
    while (next != pieces.size() && left >= pieces[next].size() - done) {
      left -= pieces[next].size() - done;
      ++next;
      done = 0;
    }
    done += left;
  }
  return std::nullopt;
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

}  // namespace converter::platform
