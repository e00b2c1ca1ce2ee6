// The POSIX side of console.h: the standard streams; no console window, title or key wait.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/file_posix.h"

namespace converter::platform {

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

}  // namespace converter::platform
