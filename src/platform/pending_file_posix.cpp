// The POSIX side of pending_file.h: an unnamed file (or a locked one) linked or renamed into place.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/errors.h"
#include "platform/pending_file.h"
#include "platform/posix_api.h"

namespace converter::platform {

namespace {

constexpr int k_name_attempts = 64;

// Whether `name` in the directory open as `directory` is, itself, the file open as `fd`.
bool is_same_file(int directory, const std::string& name, int fd) noexcept {
  struct stat at {};
  struct stat own {};
  return ::fstatat(directory, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &own) == 0 && at.st_dev == own.st_dev && at.st_ino == own.st_ino;
}

// O_TMPFILE refused for want of support (kernel or file system), not for want of permission.
bool unnamed_not_offered(int code) noexcept {
  return code == EOPNOTSUPP || code == ENOTSUP || code == EISDIR || code == EINVAL;
}

io::Error no_free_name() {
  return io::Error::custom(io::ErrorKind::AlreadyExists, "no free name for a pending file");
}

// Waits for the file's lock, which a live run holds on its pending file for as long as it lives.
void lock(int fd) noexcept {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Whether linkat with AT_EMPTY_PATH was refused once (it needs a privilege on many systems).
std::atomic<bool> g_empty_path_refused{false};

// Gives the unnamed file open as `fd` the name `name` in the directory open as `directory`: by the
// descriptor itself where the process may (AT_EMPTY_PATH: no path to walk, half the cost of naming
// a file), else through /proc, which needs no privilege. False with errno set.
bool link_unnamed(int fd, int directory, const std::string& name) {
  if (!g_empty_path_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return false;
    g_empty_path_refused.store(true, std::memory_order_relaxed);
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

PendingFile::~PendingFile() {
  if (!m_file.is_open() || m_committed || m_name.empty()) return;
  const int directory = fd_of(*m_directory);
  if (is_same_file(directory, m_name, fd_of(m_file))) ::unlinkat(directory, m_name.c_str(), 0);
}

Expected<PendingFile, io::Error> PendingFile::create(const Directory& directory, NameSource names,
                                                     Encryption encryption) {
  if (encryption == Encryption::encrypted) {
    // File systems here encrypt whole directory trees (fscrypt), never a single file.
    return io::Error::custom(io::ErrorKind::Unsupported, "this system encrypts no single file");
  }
  const int at = fd_of(directory);
#ifdef O_TMPFILE
  int unnamed = ::openat(at, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
  if (unnamed >= 0) {
    PendingFile pending(directory, File(unnamed), std::string(), std::move(names));
    auto id = identity(pending.m_file);
    if (!id) return std::move(id.error());
    pending.m_identity = *id;
    return pending;
  }
  if (!unnamed_not_offered(errno)) return last_os_error();
#endif
  for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
    std::string name = names();
    int fd = ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return last_os_error();
    }
    File file(fd);
    // Held from here on. A run that took it for a leftover in the moment before has removed it
    // by now; another name is then drawn. Where the file system has no locks, nobody removes it.
    lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_os_error();
    if (st.st_nlink == 0) continue;
    PendingFile pending(directory, std::move(file), std::move(name), std::move(names));
    auto id = identity(pending.m_file);
    if (!id) return std::move(id.error());
    pending.m_identity = *id;
    return pending;
  }
  return no_free_name();
}

bool PendingFile::may_stay_open() noexcept {
  return true;
}

Expected<FileIdentity, io::Error> PendingFile::identity_once_named() const {
  if (m_identity) return *m_identity;
  return identity(m_file);
}

std::optional<io::Error> PendingFile::commit_new(std::string_view target) {
  const std::string name(target);
  const int fd = fd_of(m_file);
  const int at = fd_of(*m_directory);
  if (m_name.empty()) {
    if (!link_unnamed(fd, at, name)) return last_os_error();
    m_committed = true;
    return std::nullopt;
  }
  if (::renameat2(at, m_name.c_str(), at, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP) {
      return last_os_error();
    }
    // No exclusive rename on this file system: a second name, then the first one goes.
    if (::linkat(at, m_name.c_str(), at, name.c_str(), 0) == 0) {
      ::unlinkat(at, m_name.c_str(), 0);
    } else {
      if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP && errno != EMLINK) {
        return last_os_error();
      }
      // Neither (FAT-like file systems): the name is looked at just before.
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return os_error(EEXIST);
      if (::renameat(at, m_name.c_str(), at, name.c_str()) != 0) return last_os_error();
    }
  }
  m_committed = true;
  return std::nullopt;
}

std::optional<io::Error> PendingFile::commit_replacing(std::string_view target) {
  const int fd = fd_of(m_file);
  const int at = fd_of(*m_directory);
  if (m_name.empty()) {
    // Locked before it has a name, so that no other run ever sees it unlocked.
    lock(fd);
    for (int attempt = 0; attempt < k_name_attempts && m_name.empty(); ++attempt) {
      std::string name = m_names();
      if (link_unnamed(fd, at, name)) {
        m_name = std::move(name);
      } else if (errno != EEXIST) {
        return last_os_error();
      }
    }
    if (m_name.empty()) return no_free_name();
  }
  // Only a program that may change the directory can have put something else there; that is
  // never put in the target's place.
  if (!is_same_file(at, m_name, fd)) {
    return io::Error::custom(io::ErrorKind::InvalidData,
                             "the pending file " + m_name + " was replaced by another file");
  }
  if (::renameat(at, m_name.c_str(), at, std::string(target).c_str()) != 0) {
    return last_os_error();
  }
  m_committed = true;
  return std::nullopt;
}

void remove_abandoned_pending_file(const Directory& directory, std::string_view leftover) {
  const std::string name(leftover);
  const int at = fd_of(directory);
  // One name: a pending file whose run stopped. Two: one that was given its summary name by a
  // second link and stopped before the pending name went; removing that name loses nothing.
  auto abandoned_shape = [](const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_nlink == 1 || st.st_nlink == 2);
  };
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !abandoned_shape(st)) return;
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  File file(fd);
  // A live run holds its pending file locked; where locks are not offered, nothing is removed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  if (::fstat(fd, &st) != 0 || !abandoned_shape(st)) return;
  if (is_same_file(at, name, fd)) ::unlinkat(at, name.c_str(), 0);
}

}  // namespace converter::platform
