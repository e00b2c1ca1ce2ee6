#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/pending_file.h"

namespace converter::platform {

namespace {

constexpr int k_name_attempts = 64;

int fd_of(const File& file) noexcept {
  return static_cast<int>(file.handle());
}

// Whether `name` in the working directory is, itself, the file open as `fd`.
bool is_same_file(const std::string& name, int fd) noexcept {
  struct stat at {};
  struct stat own {};
  return ::fstatat(AT_FDCWD, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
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

// Gives the unnamed file open as `fd` the name `name` in the working directory: through /proc,
// which needs no privilege, or AT_EMPTY_PATH where /proc is missing. False with errno set.
bool link_unnamed(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
         (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0);
}

}  // namespace

PendingFile::~PendingFile() {
  if (m_file.is_open() && !m_committed && !m_name.empty() && is_same_file(m_name, fd_of(m_file))) {
    ::unlink(m_name.c_str());
  }
}

Expected<PendingFile, io::Error> PendingFile::create(NameSource names) {
#ifdef O_TMPFILE
  int unnamed = ::open(".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
  if (unnamed >= 0) {
    PendingFile pending(File(unnamed), std::string(), std::move(names));
    auto id = identity(pending.m_file);
    if (!id) return std::move(id.error());
    pending.m_identity = *id;
    return pending;
  }
  if (!unnamed_not_offered(errno)) return last_os_error();
#endif
  for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
    std::string name = names();
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
    PendingFile pending(std::move(file), std::move(name), std::move(names));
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
  if (m_name.empty()) {
    if (!link_unnamed(fd, name)) return last_os_error();
    m_committed = true;
    return std::nullopt;
  }
  if (::renameat2(AT_FDCWD, m_name.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP) {
      return last_os_error();
    }
    // No exclusive rename on this file system: a second name, then the first one goes.
    if (::link(m_name.c_str(), name.c_str()) == 0) {
      ::unlink(m_name.c_str());
    } else {
      if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP && errno != EMLINK) {
        return last_os_error();
      }
      // Neither (FAT-like file systems): the name is looked at just before.
      struct stat st {};
      if (::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return os_error(EEXIST);
      if (::rename(m_name.c_str(), name.c_str()) != 0) return last_os_error();
    }
  }
  m_committed = true;
  return std::nullopt;
}

std::optional<io::Error> PendingFile::commit_replacing(std::string_view target) {
  const int fd = fd_of(m_file);
  if (m_name.empty()) {
    // Locked before it has a name, so that no other run ever sees it unlocked.
    lock(fd);
    for (int attempt = 0; attempt < k_name_attempts && m_name.empty(); ++attempt) {
      std::string name = m_names();
      if (link_unnamed(fd, name)) {
        m_name = std::move(name);
      } else if (errno != EEXIST) {
        return last_os_error();
      }
    }
    if (m_name.empty()) return no_free_name();
  }
  // Only a program that may change the directory can have put something else there; that is
  // never put in the target's place.
  if (!is_same_file(m_name, fd)) {
    return io::Error::custom(io::ErrorKind::InvalidData,
                             "the pending file " + m_name + " was replaced by another file");
  }
  if (::rename(m_name.c_str(), std::string(target).c_str()) != 0) return last_os_error();
  m_committed = true;
  return std::nullopt;
}

void remove_abandoned_pending_file(std::string_view leftover) {
  const std::string name(leftover);
  struct stat st {};
  if (::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1) {
    return;
  }
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  File file(fd);
  // A live run holds its pending file locked; where locks are not offered, nothing is removed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  if (is_same_file(name, fd)) ::unlink(name.c_str());
}

}  // namespace converter::platform
