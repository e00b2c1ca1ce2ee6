// Faults injected into whole runs: failed writes, kills, sources in the way of summary files,
// FIFOs, few descriptors and a console that nobody reads.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "e2e/e2e.h"

namespace converter::e2e {
namespace {

// A file system of its own with little room, so that writes fail for want of space.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : m_at(at) {
    fs::create_directory(at);
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallFileSystem() {
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
  }
  bool mounted() const { return m_mounted; }

 private:
  fs::path m_at;
  bool m_mounted = false;
};

TEST(Reliability, FailedWriteLeavesTheOldSummaryAndNoTemporaryFile) {
  if (runs_natively()) {
    // An old summary to keep, and none: a failed run must not leave one behind either.
    for (std::optional<std::string> old :
         {std::optional<std::string>(k_old), std::optional<std::string>()}) {
      SCOPED_TRACE(old ? "file-size limit, old summary" : "file-size limit, no summary yet");
      TempDir dir;
      dir.write("data.txt", lines_of("A1", 200));
      if (old) dir.write(k_name, *old);
      RunResult run = run_program(dir.path(), {.file_size_limit = 4096});
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_TRUE(run.err.ends_with(report_for("File too large (os error 27)"))) << run.err;
      if (old) {
        EXPECT_EQ(read_file(dir.path() / k_name), *old);
      } else {
        EXPECT_FALSE(fs::exists(dir.path() / k_name));
      }
      EXPECT_EQ(pending_files(dir.path()), Lines{});
    }
  }
  {
    SCOPED_TRACE("full disk");
    TempDir dir;
    SmallFileSystem small(dir.path() / "small");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    fs::path work = dir.path() / "small";
    std::string source =
        lines_of("A1", 9000, 30);  // about 600 KB: source and summary overfill 1 MiB
    std::ofstream(work / "data.txt", std::ios::binary) << source;
    std::ofstream(work / k_name, std::ios::binary) << k_old;
    RunResult run = run_program(work);
    EXPECT_EQ(run.exit_code, 1);
    if (runs_natively()) {
      EXPECT_EQ(run.err, report_for("No space left on device (os error 28)"));
    } else {
      EXPECT_TRUE(run.err.starts_with("Error: IoError occurred\n\nCaused by:\n    ")) << run.err;
    }
    EXPECT_EQ(read_file(work / k_name), k_old);
    EXPECT_EQ(pending_files(work), Lines{});
  }
}

TEST(Reliability, FailedWriteInPlaceKeepsOnlyWholeLines) {
  if (!runs_natively()) GTEST_SKIP() << "resource limits and hard links are POSIX";
  TempDir dir;
  std::string source = lines_of("A1", 300, 7);
  dir.write("data.txt", source);
  // A second name of the file: it is written where it is, so that both names see the new content.
  dir.write("other.dat", k_old);
  fs::create_hard_link(dir.path() / "other.dat", dir.path() / k_name);
  const std::size_t limit = 4096;
  RunResult run = run_program(dir.path(), {.file_size_limit = limit});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.ends_with(report_for("File too large (os error 27)"))) << run.err;
  std::string written = read_file(dir.path() / k_name);
  std::string full = as_summary(source);
  EXPECT_TRUE(full.starts_with(written));
  EXPECT_TRUE(written.ends_with("\r\n"));
  std::size_t line = full.find('\n') + 1;
  EXPECT_LE(written.size(), limit);
  EXPECT_GT(written.size() + line, limit) << "as many whole lines as fit";
  EXPECT_EQ(read_file(dir.path() / "other.dat"), written);
}

// Sources of more entries than are kept in memory: the large groups go into their files while
// the sources are read. Three groups of 5, 20 and 20 MB, their lines mixed over six files.
class LargeGroups {
 public:
  explicit LargeGroups(const fs::path& dir) {
    const std::string keys[] = {"K1", "K2", "K3"};
    for (int file = 0; file < 6; ++file) {
      std::string source;
      for (int i = 0; i < 75000; ++i) {
        // One line in nine is K1's, four each are K2's and K3's.
        const int slot = i % 9;
        const int group = slot == 0 ? 0 : (slot <= 4 ? 1 : 2);
        std::string line = keys[group] + ";" + std::to_string(file) + "-" + std::to_string(i) +
                           ";b;c;d;e;12345678;f;g;h;i;j;" + std::string(70, 'x');
        source += line + "\n";
        m_lines[file][group] += line + "\r\n";
      }
      std::ofstream(dir / file_name(file), std::ios::binary) << source;
    }
  }
  static std::string file_name(int file) { return "part" + std::to_string(file) + ".txt"; }
  static std::string name(int group) {
    return "Zusammenfassung_K" + std::to_string(group + 1) + "_12345678.txt";
  }
  // What the group's summary holds when the files were read in the order the run's records give.
  std::string expected(int group, const std::string& records) const {
    std::vector<std::pair<std::size_t, int>> order;
    for (int file = 0; file < 6; ++file) {
      order.emplace_back(records.find("Reading file " + file_name(file) + "\n"), file);
    }
    std::sort(order.begin(), order.end());
    std::string out;
    for (const auto& [at, file] : order) out += m_lines[file][group];
    return out;
  }

 private:
  std::string m_lines[6][3];  // by file and group, as the summary holds them
};

TEST(Reliability, GroupsWrittenWhileReadingAreWholeOrAbsent) {
  // Summaries of many megabytes are compared as a whole: a failure says which, not how.
  auto same = [](const std::string& a, const std::string& b) { return a == b; };
  {
    SCOPED_TRACE("every group written; one summary is a second name of a file, one replaced");
    TempDir dir;
    LargeGroups groups(dir.path());
    dir.write("other.dat", k_old);
    fs::create_hard_link(dir.path() / "other.dat", dir.path() / LargeGroups::name(1));
    dir.write(LargeGroups::name(2), k_old);
    RunResult run = run_program(dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (int g = 0; g < 3; ++g) {
      EXPECT_TRUE(same(read_file(dir.path() / LargeGroups::name(g)), groups.expected(g, run.out)))
          << LargeGroups::name(g);
    }
    EXPECT_TRUE(same(read_file(dir.path() / "other.dat"), groups.expected(1, run.out)))
        << "written where it is";
    EXPECT_EQ(pending_files(dir.path()), Lines{});
  }
  if (!runs_natively()) return;
  {
    SCOPED_TRACE("a file-size limit that the second group passes while the sources are read");
    TempDir dir;
    LargeGroups groups(dir.path());
    dir.write(LargeGroups::name(2), k_old);
    RunResult run = run_program(dir.path(), {.file_size_limit = 12 << 20});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.ends_with(report_for("File too large (os error 27)"))) << run.err;
    // The failure counts at the group's turn: the first group is complete, the third untouched.
    EXPECT_TRUE(same(read_file(dir.path() / LargeGroups::name(0)), groups.expected(0, run.out)));
    EXPECT_NE(run.out.find("    Wrote 50004 entries\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("Writing to file " + LargeGroups::name(1) + "\n")) << run.out;
    EXPECT_FALSE(fs::exists(dir.path() / LargeGroups::name(1)));
    EXPECT_EQ(read_file(dir.path() / LargeGroups::name(2)), k_old);
    EXPECT_EQ(pending_files(dir.path()), Lines{});
  }
}

TEST(Reliability, KillWhileWritingLeavesEachSummaryOldOrComplete) {
  TempDir dir;
  std::string source = lines_of("A1", 200000, 60);  // about 20 MB in one group
  dir.write("data.txt", source);
  const std::string full = as_summary(source);
  int old_kept = 0;
  int complete = 0;
  bool with_old = true;  // an old summary to replace, and none, by turns
  for (auto delay : {0ms, 1ms, 3ms, 10ms, 30ms, 100ms, 0ms, 1ms, 3ms, 10ms, 30ms, 100ms}) {
    with_old = !with_old;
    if (with_old) {
      dir.write(k_name, k_old);
    } else {
      fs::remove(dir.path() / k_name);
    }
    RunResult run = run_program(
        dir.path(), {.kill_after_line = "Writing to file " + k_name, .kill_delay = delay});
    std::string before = with_old ? k_old : "(none)";
    std::string now = fs::exists(dir.path() / k_name) ? read_file(dir.path() / k_name) : "(none)";
    EXPECT_TRUE(now == before || now == full)
        << "after " << delay.count() << " ms: " << now.size() << " bytes";
    old_kept += now == before;
    complete += now == full;
    EXPECT_LE(pending_files(dir.path()).size(), 1u);
  }
  std::cout << "killed runs: " << old_kept << " left the name as it was, " << complete
            << " had finished it\n";

  // A pending file that a stopped run left goes too.
  dir.write("Zusammenfassung.0123456789abcdef.tessaro-tmp", "partial");
  RunResult run = run_program(dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(dir.path() / k_name), full);
  EXPECT_EQ(pending_files(dir.path()), Lines{});
}

TEST(Reliability, ReplacingASummaryKeepsItsPermissions) {
  if (!runs_natively()) GTEST_SKIP() << "POSIX permission bits";
  TempDir dir;
  dir.write("data.txt", k_line + "\n");
  auto summary = dir.write(k_name, k_old);
  ASSERT_EQ(::chmod(summary.c_str(), 0640), 0);
  RunResult run = run_program(dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(summary), crlf({k_line}));
  struct stat st {};
  ASSERT_EQ(::stat(summary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Files are read on a second thread where one can be started; where none can, the run is the same.
TEST(Reliability, WithoutASecondThreadTheRunIsTheSame) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  for (int i = 0; i < 40; ++i) {
    std::string line = "A" + std::to_string(i % 7) + ";a;b;c;d;e;12345678;f;g;h;i;j;k\n";
    dir.write("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
              i == 17 ? "broken\n" : line + line);
  }
  auto run_once = [&](std::optional<unsigned long> processes) {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("Zusammenfassung")) fs::remove(entry);
    }
    RunResult run =
        run_program(dir.path(), {.as_unprivileged_user = true, .process_limit = processes});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return without_log_file_reading(messages(run.out));
  };
  // The program and its log flusher fit in two; the reading thread does not.
  Lines single = run_once(2);
  Lines threaded = run_once(std::nullopt);
  EXPECT_EQ(single, threaded);
  EXPECT_EQ(std::count(single.begin(), single.end(), "    Found 2 entries"), 39);
}

TEST(Reliability, LogFileNeverShowsMoreThanTheConsole) {
  if (!runs_natively()) GTEST_SKIP() << "stops the native program";
  TempDir dir;
  for (int i = 0; i < 1500; ++i) dir.write("f" + std::to_string(i) + ".txt", k_line + "\n");
  std::string log_then;
  int shown_then = -1;
  RunOptions options;
  options.while_output_unread = [&](pid_t pid, int stdout_fd) {
    ::fcntl(stdout_fd, F_SETPIPE_SZ, 4096);
    // The console is blocked once the pipe is full; the log's flusher runs meanwhile.
    std::this_thread::sleep_for(2500ms);
    ::kill(pid, SIGSTOP);
    log_then = read_file(dir.path() / "log.txt");
    ::ioctl(stdout_fd, FIONREAD, &shown_then);
    ::kill(pid, SIGCONT);
  };
  RunResult run = run_program(dir.path(), options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_GT(run.out.size(), static_cast<std::size_t>(shown_then)) << "the console never blocked";
  EXPECT_LE(log_then.size(), static_cast<std::size_t>(shown_then));
  EXPECT_TRUE(run.out.starts_with(log_then));
  // The flusher went on while the console was blocked: the file holds every record shown but the
  // one whose console write was under way.
  const std::size_t longest_record = 128;
  EXPECT_GE(log_then.size() + longest_record, static_cast<std::size_t>(shown_then))
      << log_then.size() << " bytes in the log against " << shown_then << " shown";
  EXPECT_EQ(read_file(dir.path() / "log.txt"), run.out);
}

// Running out of memory, on either thread, ends the run before anything is written; it never
// skips a file, and never leaves a summary thinner than an unlimited run makes it.
TEST(Memory, RunningOutEndsTheRunAndKeepsTheOldSummaries) {
  if (!runs_natively() || program_is_sanitized()) {
    GTEST_SKIP() << "an address-space limit binds only a native program without sanitizers";
  }
  TempDir dir;
  for (int f = 0; f < 60; ++f) {
    std::string text;
    for (int i = 0; text.size() < 1000000; ++i) {
      text += "K" + std::to_string((f * 7 + i) % 40) + ";" + std::to_string(i) +
              ";b;c;d;e;12345678;f;g;h;i;j;xxxxxxxxxxxxxxxxxxxx\n";
    }
    dir.write("f" + std::to_string(f) + ".txt", text);
  }
  RunResult unlimited = run_program(dir.path());
  ASSERT_EQ(unlimited.exit_code, 0) << unlimited.err;
  std::map<std::string, std::string> complete;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("Zusammenfassung_")) complete[name] = read_file(entry.path());
  }
  ASSERT_EQ(complete.size(), 40u);
  int ended = 0;
  for (unsigned long megabytes : {30, 36, 42, 48, 56, 64, 80, 100}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    for (const auto& [name, content] : complete) dir.write(name, "old " + name + "\r\n");
    RunResult run = run_program(dir.path(), {.memory_limit = megabytes << 20});
    ASSERT_EQ(run.signal, 0) << run.err;
    for (const auto& [name, content] : complete) {
      const std::string now = read_file(dir.path() / name);
      if (run.exit_code == 0) {
        EXPECT_EQ(now, content) << name;
      } else {
        EXPECT_EQ(now, "old " + name + "\r\n") << name;
      }
    }
    if (run.exit_code != 0) {
      ++ended;
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_TRUE(
          run.err.starts_with("Error: IoError occurred\n\nCaused by:\n    not enough memory"))
          << run.err;
      EXPECT_EQ(run.out.find("Error while reading file"), std::string::npos) << "no file skipped";
    }
  }
  EXPECT_GT(ended, 0) << "no limit bound";
}

}  // namespace
}  // namespace converter::e2e
