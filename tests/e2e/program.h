#pragma once

// Running the built program the way a user does: in a working directory, without arguments,
// capturing what it prints.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace converter::e2e {

enum class StdoutMode { pipe, closed, broken_pipe };

struct RunOptions {
  std::vector<std::string> args;
  // Runs the program under another one (strace, say): that program's command line, which the
  // program's own follows.
  std::vector<std::string> under;
  bool as_unprivileged_user = false;             // needs root; see can_drop_privileges()
  std::optional<unsigned long> file_size_limit;  // bytes
  std::optional<unsigned long> open_files_limit;
  // Descriptors the program inherits from its parent, opened until only this many numbers below
  // the open-files limit are free.
  std::optional<unsigned> descriptors_left_free;
  std::optional<unsigned long>
      process_limit;  // RLIMIT_NPROC; binds only another user, one of its own
  std::optional<unsigned long> memory_limit;  // RLIMIT_AS, bytes
  StdoutMode stdout_mode = StdoutMode::pipe;
  // Signals the program is started with ignored, as a shell starts a job in the background.
  std::vector<int> ignored_signals;
  std::vector<std::pair<std::string, std::string>> environment;  // set for the program
  unsigned timeout_seconds = 120;  // the program is killed after this, so a hang fails the test
  // Called once the program runs, before any of its output is read: standard output stays unread
  // until it returns.
  std::function<void(pid_t pid, int stdout_fd)> while_output_unread;
  // SIGKILL `kill_delay` after a console line equal to `kill_after_line` has been read.
  std::optional<std::string> kill_after_line;
  std::chrono::milliseconds kill_delay{0};
  // `act` is called once with the program's pid, `act_delay` after a console line equal to
  // `act_after_line` has been read; the program's output is not read meanwhile.
  std::optional<std::string> act_after_line;
  std::chrono::milliseconds act_delay{0};
  std::function<void(pid_t pid)> act;
};

struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

RunResult run_program(const std::filesystem::path& working_directory,
                      const RunOptions& options = {});

// The fault shim (fault_shim.cpp) to preload into the program, with its settings; none where the
// program does not run natively.
std::vector<std::pair<std::string, std::string>> fault_shim(
    std::vector<std::pair<std::string, std::string>> settings);

// Whether the program runs natively, so that POSIX means (users, limits, FIFOs) apply to it.
bool runs_natively();
bool can_drop_privileges();
// Whether the program is built with sanitizers, whose shadow memory no address-space limit admits.
bool program_is_sanitized();
unsigned unprivileged_uid();

// The messages of the log lines in `output`: each line checked for its "YYYY-MM-DD HH:MM:SS "
// timestamp, which is then removed.
std::vector<std::string> messages(std::string_view output);

// `messages` without the records of reading "log.txt" itself, which, depending on whether the log
// had reached the disk yet, is read with 0 entries or rejected at its first line.
std::vector<std::string> without_log_file_reading(std::vector<std::string> messages);

// The lines of `text`, each without its line feed.
std::vector<std::string> split_lines(std::string_view text);

// A run in a terminal of its own, as a person who double-clicks the program gets a console window
// of its own: under Wine, the console is the terminal, which shows the window's title as an
// escape sequence ("\x1b]0;<title>\x07").
struct TerminalOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // set for the program
  // A key is typed once the output holds this text.
  std::optional<std::string> key_after;
  unsigned timeout_seconds = 120;
};
struct TerminalRun {
  int exit_code = -1;  // -1 when ended by a signal
  std::string output;  // everything the terminal showed, escape sequences included
  std::chrono::milliseconds took{0};
  bool key_typed = false;
};
TerminalRun run_in_terminal(const std::filesystem::path& working_directory,
                            const TerminalOptions& options = {});

// What a shell command prints on its standard output; whether a command is installed.
std::string command_output(const std::string& command);
bool have_command(const std::string& name);

// exFAT through FUSE, mounted at `at` for the object's lifetime: letter case does not matter, and
// every spelling of a name has its own inode number, so only the names tell that two spellings
// reach one file. Not mounted where that cannot be had (needs root, exfat-fuse, /dev/fuse).
class CaseBlindFileSystem {
 public:
  explicit CaseBlindFileSystem(const std::filesystem::path& at);
  ~CaseBlindFileSystem();
  CaseBlindFileSystem(const CaseBlindFileSystem&) = delete;
  CaseBlindFileSystem& operator=(const CaseBlindFileSystem&) = delete;
  bool mounted() const { return m_mounted; }

 private:
  std::filesystem::path m_at;
  std::string m_image;
  std::string m_device;
  bool m_mounted = false;
};

// The lines, each followed by CR LF, as a summary file holds them.
std::string crlf(std::initializer_list<std::string> lines);

// `source` as a summary file holds it: every LF preceded by CR.
std::string as_summary(std::string_view source);

// The final report of a run that ended with an I/O error whose message is `cause`.
std::string report_for(const std::string& cause);

// The records of the reading phase, per file: for every "Reading file <name>" record, in order, the
// name and the records about that file which follow it.
struct FileRecords {
  std::string name;
  std::vector<std::string> records;
};
std::vector<FileRecords> reading_records(const std::vector<std::string>& messages);

}  // namespace converter::e2e
