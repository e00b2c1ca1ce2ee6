// The POSIX side of durability.h: the flushes of files and of the directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/posix_api.h"

namespace converter::platform {

namespace {

// File systems whose storage a flush of the whole file system does not reach: it writes their
// dirty pages to the program that serves them (FUSE) or to the server (SMB) without asking
// either to make them durable. Each file's own flush does ask.
constexpr long k_fuse_magic = 0x65735546;
constexpr long k_cifs_magic = 0xFF534D42;
constexpr long k_smb2_magic = 0xFE534D42;

bool flushed_file_by_file(int directory) noexcept {
  struct statfs fs {};
  if (::fstatfs(directory, &fs) != 0) return true;
  const long type = static_cast<long>(fs.f_type);
  return type == k_fuse_magic || type == k_cifs_magic || type == k_smb2_magic;
}

// A flush of the whole file system that this process may not make (a seccomp filter, an old
// kernel), as opposed to one that failed.
bool refused(int code) noexcept {
  return code == ENOSYS || code == EPERM || code == EACCES || code == EOPNOTSUPP || code == ENOTSUP;
}

// EINVAL: the file is of a kind that has nothing to synchronize.
std::optional<io::Error> fsync_fd(int fd) {
  if (::fsync(fd) == 0 || errno == EINVAL) return std::nullopt;
  return last_os_error();
}

class SystemDurability final : public Durability {
 public:
  std::optional<io::Error> complete_batch(std::span<File* const> files) override {
    if (files.empty()) return std::nullopt;
    // Every file is in the output directory's file system: the first tells which.
    if (!m_whole_file_system) m_whole_file_system = !flushed_file_by_file(fd_of(*files.front()));
    if (*m_whole_file_system) {
      if (::syncfs(fd_of(*files.front())) == 0) return std::nullopt;
      // Write-back errors of the file system (EIO, ENOSPC, EDQUOT) are reported here.
      if (!refused(errno)) return last_os_error();
      m_whole_file_system = false;
    }
    for (File* file : files) {
      if (::fdatasync(fd_of(*file)) != 0) return last_os_error();
    }
    return std::nullopt;
  }

  std::optional<io::Error> flush_file(File& file) override { return flush_to_storage(file); }

  std::optional<io::Error> flush_names(const Directory& directory,
                                       const PendingFile::NameSource&) override {
    return fsync_fd(static_cast<int>(directory.handle()));
  }

 private:
  std::optional<bool> m_whole_file_system;  // known at the first batch
};

}  // namespace

std::unique_ptr<Durability> system_durability() {
  return std::make_unique<SystemDurability>();
}

std::optional<io::Error> flush_to_storage(File& file) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return std::nullopt;
  return fsync_fd(fd_of(file));
}

}  // namespace converter::platform
