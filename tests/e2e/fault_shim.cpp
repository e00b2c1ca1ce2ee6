// Preloaded into the program by the end-to-end tests to make one system call misbehave at an
// exact moment, as a full disk, a failing device, a process out of descriptors or a file system
// without some feature would. Set by the environment:
//   FAULT_CALL    the call to act on: open (openat that creates or writes, log.txt left out),
//                 write (write and writev to files other than log.txt, the standard streams and
//                 pipes), flush
//                 (fsync, fdatasync, syncfs), link (linkat), rename (renameat, renameat2)
//   FAULT_K       which of those calls, counted from 1
//   FAULT_ACTION  an errno name (EMFILE, ENOSPC, EIO): that call fails with it; stop: the process
//                 stops itself with SIGSTOP once the call is done; kill: it ends itself with
//                 SIGKILL once the call is done
//   FAULT_REPORT  a file created when the fault is injected, so that a test knows it was; each
//                 later call of FAULT_CALL's kind adds a byte to it, so that a test knows how
//                 much the program went on doing
//   FAULT_NO_TMPFILE=1           openat with O_TMPFILE fails with EOPNOTSUPP
//   FAULT_NO_RENAME_NOREPLACE=1  renameat2 with RENAME_NOREPLACE fails with EINVAL
//   FAULT_NO_EMPTY_PATH=1        linkat with AT_EMPTY_PATH fails with ENOENT, as it does for a
//                                process without the privilege it needs
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> calls{0};

int env_is(const char* name, const char* value) {
  const char* v = getenv(name);
  return v != NULL && strcmp(v, value) == 0;
}

int error_number(const char* name) {
  if (strcmp(name, "EMFILE") == 0) return EMFILE;
  if (strcmp(name, "ENOSPC") == 0) return ENOSPC;
  if (strcmp(name, "EIO") == 0) return EIO;
  if (strcmp(name, "EDQUOT") == 0) return EDQUOT;
  return 0;
}

// What to do for this call of `kind`: 0 nothing, an errno to fail with, or -1 (stop or kill,
// after the call).
int decide(const char* kind) {
  if (!env_is("FAULT_CALL", kind)) return 0;
  const char* k = getenv("FAULT_K");
  const char* action = getenv("FAULT_ACTION");
  if (k == NULL || action == NULL) return 0;
  const long call = calls.fetch_add(1) + 1;
  const char* report = getenv("FAULT_REPORT");
  if (call > atol(k) && report != NULL) {
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, report, O_WRONLY | O_APPEND, 0644));
    if (fd >= 0) {
      (void)!syscall(SYS_write, fd, "+", 1);
      close(fd);
    }
  }
  if (call != atol(k)) return 0;
  if (report != NULL) {
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, report, O_WRONLY | O_CREAT, 0644));
    if (fd >= 0) close(fd);
  }
  if (strcmp(action, "stop") == 0 || strcmp(action, "kill") == 0) return -1;
  return error_number(action);
}

void after(int decision) {
  if (decision != -1) return;
  raise(env_is("FAULT_ACTION", "stop") ? SIGSTOP : SIGKILL);
}

// Whether `fd` is one of the files the program writes for its summaries.
int is_output_file(int fd) {
  if (fd <= 2) return 0;
  char self[64];
  char target[4096];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(self, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  if (target[0] != '/' || strncmp(target, "/dev/", 5) == 0 || strncmp(target, "/proc/", 6) == 0) {
    return 0;
  }
  size_t len = static_cast<size_t>(n);
  return !(len >= 7 && strcmp(target + len - 7, "log.txt") == 0);
}

int opens_for_writing(const char* path, int flags) {
  const size_t len = strlen(path);
  if (len >= 7 && strcmp(path + len - 7, "log.txt") == 0) return 0;
  return (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A write of any form to `fd`, made by `call` unless it is the one to fail.
template <typename Call>
ssize_t output_call(int fd, Call call) {
  int decision = is_output_file(fd) ? decide("write") : 0;
  if (decision > 0) {
    errno = decision;
    return -1;
  }
  ssize_t n = call();
  after(decision);
  return n;
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && env_is("FAULT_NO_TMPFILE", "1")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int decision = opens_for_writing(path, flags) ? decide("open") : 0;
  if (decision > 0) {
    errno = decision;
    return -1;
  }
  int fd = static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
  after(decision);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

ssize_t write(int fd, const void* data, size_t size) {
  return output_call(fd, [&] { return syscall(SYS_write, fd, data, size); });
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
  return output_call(fd, [&] { return syscall(SYS_writev, fd, vectors, count); });
}

static int flush_call(long number, int fd) {
  int decision = decide("flush");
  if (decision > 0) {
    errno = decision;
    return -1;
  }
  int result = static_cast<int>(syscall(number, fd));
  after(decision);
  return result;
}

int fsync(int fd) {
  return flush_call(SYS_fsync, fd);
}
int fdatasync(int fd) {
  return flush_call(SYS_fdatasync, fd);
}
int syncfs(int fd) {
  return flush_call(SYS_syncfs, fd);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  if ((flags & AT_EMPTY_PATH) && env_is("FAULT_NO_EMPTY_PATH", "1")) {
    errno = ENOENT;
    return -1;
  }
  int decision = decide("link");
  if (decision > 0) {
    errno = decision;
    return -1;
  }
  int result = static_cast<int>(syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags));
  after(decision);
  return result;
}

static int rename_call(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                       unsigned flags) {
  if ((flags & RENAME_NOREPLACE) && env_is("FAULT_NO_RENAME_NOREPLACE", "1")) {
    errno = EINVAL;
    return -1;
  }
  int decision = decide("rename");
  if (decision > 0) {
    errno = decision;
    return -1;
  }
  int result =
      static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
  after(decision);
  return result;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return rename_call(olddirfd, oldpath, newdirfd, newpath, 0);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned flags) {
  return rename_call(olddirfd, oldpath, newdirfd, newpath, flags);
}

}  // extern "C"
