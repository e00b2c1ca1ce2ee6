/*
 * Starts the program under test as a child process, collects what it prints and takes that text
 * apart for the tests. The environment names the program and, optionally, a launcher to run it
 * with. A piped run changes the child's state between fork and exec, then reads both pipes to
 * their end before it waits for the exit status; a terminal run does the same over one
 * pseudo-terminal. An alarm set just before exec outlives it, so a hanging program dies of SIGALRM
 * instead of blocking the test. The text helpers work on the collected output, mostly after the
 * timestamps are cut off.
 */
#include "e2e/program.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace converter::e2e {

namespace {

constexpr unsigned k_nobody = 65534;
// The user of a run with a process limit: one of its own, since the limit counts every process of
// the user, and the runs of other tests running meanwhile as nobody would take its share.
constexpr unsigned k_limited_user = 65533;

// An unset variable and an empty one look the same to callers, so an empty TESSARO_LAUNCHER means
// no launcher.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// For the forked child only: _exit skips the exit handlers and stdio buffers copied from the test
// process, which would otherwise run or be flushed a second time.
[[noreturn]] void child_fail(const char* what) {
  std::string text = std::string("test harness: ") + what + ": " + std::strerror(errno) + "\n";
  (void)!::write(2, text.data(), text.size());
  ::_exit(127);
}

// Whether the timestamped output holds a line whose message is `record`.
bool has_record(std::string_view out, const std::string& record) {
  // Only lines ended by LF count, so a record cut in two by a read matches once its rest has
  // arrived.
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) return false;
    std::string_view line = out.substr(start, end - start);
    // The timestamp takes 19 characters and the blank after it one, so the message starts at index
    // 20.
    if (line.size() >= 20 && line.substr(20) == record) return true;
    start = end + 1;
  }
  return false;
}

// Reads both pipes in one loop, since a program blocked on one full pipe would never finish the
// other. Returns when both are at their end, that is when no process holds a write end any more,
// and closes both read ends.
void drain(pid_t pid, const RunOptions& options, int out_fd, int err_fd, std::string& out,
           std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = (out_fd >= 0 ? 1 : 0) + 1;
  if (out_fd < 0) fds[0].fd = -1;
  char buffer[65536];
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  bool acted = false;
  while (open > 0) {
    int timeout = -1;
    if (kill_at && !killed) {
      // Rounds down to whole milliseconds, so the last fraction is spent in polls that return at
      // once. The lower bound of 0 matters: a negative timeout would make poll wait forever.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*kill_at - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    // Checked after each poll, with or without data, so steady output cannot put off the kill. The
    // loop then goes on to collect what is left in the pipes.
    if (kill_at && !killed && Clock::now() >= *kill_at) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        // The whole output is searched, not just the new bytes, because a record may span two
        // reads. A later repeat of the line does not move the deadline.
        if (i == 0 && options.kill_after_line && !kill_at &&
            has_record(out, *options.kill_after_line)) {
          kill_at = Clock::now() + options.kill_delay;
        }
        // Runs at most once. Nothing is read during the delay and the action, so a program that
        // prints much may block meanwhile.
        if (i == 0 && options.act && options.act_after_line && !acted &&
            has_record(out, *options.act_after_line)) {
          acted = true;
          std::this_thread::sleep_for(options.act_delay);
          options.act(pid);
        }
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors and reports no events for them, which retires this
        // entry.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

// The pairs fit the environment that run_program sets in the child, so the shim is loaded at exec
// and not into the test process. A launcher or wrapping command gets it too.
std::vector<std::pair<std::string, std::string>> fault_shim(
    std::vector<std::pair<std::string, std::string>> settings) {
  settings.emplace_back("LD_PRELOAD", TESSARO_FAULT_SHIM);
  // A sanitizer's runtime wants to come first; the shim only passes calls on.
  settings.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
  return settings;
}

bool runs_natively() {
  return env_or_empty("TESSARO_LAUNCHER").empty();
}

// Any value that is not empty counts as yes, even "0".
bool program_is_sanitized() {
  return !env_or_empty("TESSARO_PROGRAM_SANITIZED").empty();
}

bool can_drop_privileges() {
  return runs_natively() && ::geteuid() == 0;
}

// Does not hold for runs with a process limit, which get k_limited_user instead.
unsigned unprivileged_uid() {
  return k_nobody;
}

RunResult run_program(const std::filesystem::path& working_directory, const RunOptions& options) {
  std::string program = env_or_empty("TESSARO_PROGRAM");
  if (program.empty()) throw std::runtime_error("TESSARO_PROGRAM is not set");
  std::string launcher = env_or_empty("TESSARO_LAUNCHER");

  // Each command comes before what it starts: with `under` {"a", "b"} the child runs a b launcher
  // program args.
  std::vector<std::string> argv_text = options.under;
  if (!launcher.empty()) argv_text.push_back(launcher);
  argv_text.push_back(program);
  for (const std::string& arg : options.args) argv_text.push_back(arg);
  std::vector<char*> argv;
  // The pointers lead into argv_text, so they are taken only after its last push_back; growing the
  // vector would leave them dangling.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // -1 marks an end that does not exist. O_CLOEXEC drops the original descriptors at exec, while
  // the copies dup2 makes on 1 and 2 stay open.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (options.stdout_mode != StdoutMode::closed && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Closed before the fork, so that the child does not inherit a read end that would keep the pipe
  // whole.
  if (options.stdout_mode == StdoutMode::broken_pipe) {
    ::close(out_pipe[0]);  // nobody will ever read: every write gives EPIPE
    out_pipe[0] = -1;
  }

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Done before privileges are dropped, so a run can start in a directory its user may not
    // search.
    if (::chdir(working_directory.c_str()) != 0) child_fail("chdir");
    if (options.stdout_mode == StdoutMode::closed) {
      ::close(1);
    } else if (::dup2(out_pipe[1], 1) < 0) {
      child_fail("dup2");
    }
    // From here on a child_fail message lands in the run's err; before, it goes to the test
    // runner's own stderr.
    if (::dup2(err_pipe[1], 2) < 0) child_fail("dup2");
    ::signal(SIGPIPE, SIG_DFL);  // as a shell would start it
    // Ignored signals stay ignored across exec. Coming after the SIGPIPE reset, this lets a test
    // ignore SIGPIPE too.
    for (int number : options.ignored_signals) ::signal(number, SIG_IGN);
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    if (options.file_size_limit) {
      rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) child_fail("setrlimit");
    }
    if (options.open_files_limit) {
      // Only the standard streams, whatever the test runner left open: the limit means the same
      // on every machine.
      ::close_range(3, ~0U, 0);
      // The limit is one above the highest descriptor number allowed: 5 leaves 3 and 4 besides the
      // standard streams.
      rlimit limit{*options.open_files_limit, *options.open_files_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) child_fail("setrlimit");
    }
    // Must follow the descriptor limit, which ends the opening loop. With a limit of 20 and 0 to 2
    // in use, it opens 3 to 19; for 2 left free it closes 19 and 18 again.
    if (options.descriptors_left_free) {
      std::vector<int> opened;
      for (;;) {
        int fd = ::open("/dev/null", O_RDONLY);  // inherited: no O_CLOEXEC
        if (fd < 0) break;
        opened.push_back(fd);
      }
      for (unsigned i = 0; i < *options.descriptors_left_free && !opened.empty(); ++i) {
        ::close(opened.back());
        opened.pop_back();
      }
    }
    // The kernel does not hold root to this limit, so it takes effect only with the change of user
    // below.
    if (options.process_limit) {
      rlimit limit{*options.process_limit, *options.process_limit};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) child_fail("setrlimit");
    }
    if (options.memory_limit) {
      rlimit limit{*options.memory_limit, *options.memory_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) child_fail("setrlimit");
    }
    if (options.as_unprivileged_user) {
      const unsigned user = options.process_limit ? k_limited_user : k_nobody;
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
        child_fail("dropping privileges");
      }
    }
    ::alarm(options.timeout_seconds);
    ::execv(argv[0], argv.data());
    // execv returns only on failure and does not search PATH. A launcher or wrapping command may
    // be a bare name, so it gets a second try with the search; the program itself must be given by
    // a path.
    if (!launcher.empty() || !options.under.empty()) ::execvp(argv[0], argv.data());
    child_fail("exec");
  }
  // The parent's copies of the write ends have to go, or drain would never see the end of the
  // pipes.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // Nothing has been read yet, so the program blocks as soon as a pipe is full. The descriptor is
  // -1 if stdout is closed or broken.
  if (options.while_output_unread) options.while_output_unread(pid, out_pipe[0]);
  RunResult result;
  // Comes before waitpid, since a program stuck on a full pipe would never exit.
  drain(pid, options, out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  // A final LF adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", "" and
  // "b".
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The terminal is stdin, stdout and stderr at once, so both outputs arrive mixed in one text, as
// do messages of child_fail.
TerminalRun run_in_terminal(const std::filesystem::path& working_directory,
                            const TerminalOptions& options) {
  std::string program = env_or_empty("TESSARO_PROGRAM");
  if (program.empty()) throw std::runtime_error("TESSARO_PROGRAM is not set");
  std::string launcher = env_or_empty("TESSARO_LAUNCHER");
  std::vector<std::string> argv_text;
  if (!launcher.empty()) argv_text.push_back(launcher);
  argv_text.push_back(program);
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  int terminal = -1;
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (::chdir(working_directory.c_str()) != 0) child_fail("chdir");
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::alarm(options.timeout_seconds);
    ::execvp(argv[0], argv.data());
    child_fail("exec");
  }
  TerminalRun run;
  for (;;) {
    pollfd ready{terminal, POLLIN, 0};
    // A timeout only goes round again. After EINTR revents is still the 0 it was set to, so no
    // read follows that could block.
    if (::poll(&ready, 1, 200) < 0 && errno != EINTR) break;
    if (ready.revents != 0) {
      char buffer[4096];
      ssize_t got = ::read(terminal, buffer, sizeof buffer);
      if (got <= 0) break;  // EIO once the program and everything on the terminal ended
      run.output.append(buffer, static_cast<std::size_t>(got));
    }
    // Searches everything received so far, so a text split over two reads is found; key_typed
    // keeps it to one key.
    if (options.key_after && !run.key_typed &&
        run.output.find(*options.key_after) != std::string::npos) {
      (void)!::write(terminal, "x", 1);
      run.key_typed = true;
    }
  }
  // The terminal is closed only after the wait, since closing it hangs up on whatever still runs
  // there.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(terminal);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// A malformed line fails the test through EXPECT but does not stop the loop; without a proper
// timestamp it is returned whole.
std::vector<std::string> messages(std::string_view output) {
  std::vector<std::string> result;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    EXPECT_NE(end, std::string_view::npos) << "a log line without line feed: " << output;
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // The length test comes first and guards the indexing. Separators are checked here, the digits
    // between them below; their values are not, so 99:99:99 would pass.
    bool stamped = line.size() >= 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
                   line[13] == ':' && line[16] == ':' && line[19] == ' ';
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
      stamped = stamped && i < line.size() && line[i] >= '0' && line[i] <= '9';
    }
    EXPECT_TRUE(stamped) << "no timestamp: " << line;
    EXPECT_EQ(line.find('\r'), std::string_view::npos) << "CR in a log line: " << line;
    result.emplace_back(stamped ? line.substr(20) : line);
  }
  return result;
}

// The program also reads its own log.txt, and what it finds there varies. Removing that record and
// its outcome makes runs comparable; the total of files read still counts the log.
std::vector<std::string> without_log_file_reading(std::vector<std::string> lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "Reading file log.txt") continue;
    std::size_t count = 1;
    if (i + 1 < lines.size()) {
      const std::string& next = lines[i + 1];
      bool empty_log = next == "    Found 0 entries";
      bool filled_log =
          next.starts_with("    Error while reading file, skipping it: Line is invalid \"");
      EXPECT_TRUE(empty_log || filled_log) << next;
      // An unexpected next line is kept, so it also shows up in the caller's comparison.
      if (empty_log || filled_log) count = 2;
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i),
                lines.begin() + static_cast<std::ptrdiff_t>(i + count));
    break;
  }
  return lines;
}

// Gives standard output only. A command that cannot be started looks like one that prints nothing.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool have_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives up without an exception at the first step that fails. The members record how far it got,
// and the destructor undoes just that.
CaseBlindFileSystem::CaseBlindFileSystem(const std::filesystem::path& at) : m_at(at) {
  if (::geteuid() != 0 || !have_command("mkfs.exfat") || !have_command("mount.exfat-fuse") ||
      !std::filesystem::exists("/dev/fuse")) {
    return;
  }
  std::filesystem::create_directory(at);
  // Set before the image is created, so that a half-made one is removed as well.
  m_image = at.string() + ".img";
  const std::string image = "'" + m_image + "'";
  if (std::system(
          ("truncate -s 64M " + image + " && mkfs.exfat " + image + " >/dev/null 2>&1").c_str()) !=
      0) {
    return;
  }
  // exfat-fuse wants a block device.
  m_device = command_output("losetup -f --show " + image);
  while (!m_device.empty() && m_device.back() == '\n') m_device.pop_back();
  if (m_device.empty()) return;
  m_mounted =
      std::system(
          ("mount.exfat-fuse " + m_device + " '" + at.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

// Undone in reverse order: the mount uses the loop device, and the device uses the image.
CaseBlindFileSystem::~CaseBlindFileSystem() {
  if (m_mounted) (void)std::system(("umount '" + m_at.string() + "'").c_str());
  if (!m_device.empty()) (void)std::system(("losetup -d " + m_device).c_str());
  if (!m_image.empty()) std::filesystem::remove(m_image);
}

std::string crlf(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

// Expects bare LF: "a\nb" becomes "a\r\nb", but a CR already there would be doubled. No line end
// is added at the end.
std::string as_summary(std::string_view source) {
  std::string out;
  for (char c : source) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string report_for(const std::string& cause) {
  return "Error: IoError occurred\n\nCaused by:\n    " + cause + "\n";
}

// Takes lines without timestamps, as messages returns them. Those before the first file are
// dropped.
std::vector<FileRecords> reading_records(const std::vector<std::string>& lines) {
  std::vector<FileRecords> files;
  constexpr std::string_view k_reading = "Reading file ";
  for (const std::string& line : lines) {
    // Without this stop, the statistics and writing records would be added to the last file.
    if (line.starts_with("Reading files finished")) break;
    if (line.starts_with(k_reading)) {
      files.push_back({line.substr(k_reading.size()), {}});
    } else if (!files.empty()) {
      files.back().records.push_back(line);
    }
  }
  return files;
}

}  // namespace converter::e2e
