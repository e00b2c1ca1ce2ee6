// Summary files replaced at the edges: two runs at once, long names, access lists and extended
// attributes, files that can only be written in place, files held open by other programs, names
// Windows cannot hold, and a file system that ignores letter case.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e/e2e.h"

namespace converter::e2e {
namespace {

std::string content_or_none(const fs::path& path) {
  return fs::exists(path) ? read_file(path) : "(none)";
}

// The names in `dir` beginning with "Zusammenfassung" and not ending in ".txt": pending files, and
// whatever else a run may have left beside the summaries.
Lines leftovers(const fs::path& dir) {
  Lines found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("Zusammenfassung") && !name.ends_with(".txt")) found.push_back(name);
  }
  return found;
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Two runs in one directory, each stopped while the other writes the same summary: both end
// well, and the summary is always whole, old or new.
TEST(Replacing, TwoRunsAtOnceNeverTearASummary) {
  if (!runs_natively()) GTEST_SKIP() << "stops the native program";
  TempDir dir;
  const std::string source = lines_of("A1", 200000, 60);  // about 20 MB in one group
  dir.write("data.txt", source);
  const std::string full = as_summary(source);
  const fs::path summary = dir.path() / k_name;
  for (auto delay : {0ms, 5ms, 30ms}) {
    SCOPED_TRACE("stopped " + std::to_string(delay.count()) + " ms into writing");
    dir.write(k_name, k_old);
    RunResult second;
    std::string while_stopped;
    RunOptions first_options;
    first_options.act_after_line = "Writing to file " + k_name;
    first_options.act_delay = delay;
    first_options.act = [&](pid_t first) {
      ::kill(first, SIGSTOP);
      // The second run is stopped in turn while it writes; the first one finishes meanwhile.
      RunOptions second_options;
      second_options.act_after_line = "Writing to file " + k_name;
      second_options.act_delay = delay;
      second_options.act = [&](pid_t pid) {
        ::kill(pid, SIGSTOP);
        ::kill(first, SIGCONT);
        std::this_thread::sleep_for(1000ms);
        while_stopped = content_or_none(summary);
        ::kill(pid, SIGCONT);
      };
      second = run_program(dir.path(), second_options);
    };
    RunResult first = run_program(dir.path(), first_options);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(while_stopped == k_old || while_stopped == full)
        << while_stopped.size() << " of " << full.size() << " bytes while the second run waited";
    EXPECT_EQ(content_or_none(summary).size(), full.size());
    EXPECT_TRUE(content_or_none(summary) == full);
    EXPECT_EQ(leftovers(dir.path()), Lines{});
  }
}

// Whole or not at all, whatever the name's length, and whatever lies where an earlier version
// put its temporary file.
TEST(Replacing, AFailedWriteLeavesTheOldSummaryWhateverTheName) {
  if (!runs_natively()) GTEST_SKIP() << "resource limits are POSIX";
  struct Case {
    const char* what;
    std::string key;
    bool directory_beside;  // a directory at "<name>.tessaro-tmp"
  };
  const Case cases[] = {
      {"a name of 255 bytes", std::string(226, '7'), false},
      {"a name of 244 bytes", std::string(215, '7'), false},
      {"a directory at the name with .tessaro-tmp", "A1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string name = "Zusammenfassung_" + c.key + "_12345678.txt";
    dir.write("data.txt", lines_of(c.key, 2000));
    dir.write(name, k_old);
    if (c.directory_beside) fs::create_directory(dir.path() / (name + ".tessaro-tmp"));
    RunResult run = run_program(dir.path(), {.file_size_limit = 65536});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.ends_with(report_for("File too large (os error 27)"))) << run.err;
    EXPECT_EQ(content_or_none(dir.path() / name), k_old);

    RunResult again = run_program(dir.path());
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(read_file(dir.path() / name), as_summary(lines_of(c.key, 2000)));
    std::error_code ec;
    EXPECT_EQ(fs::is_directory(dir.path() / (name + ".tessaro-tmp"), ec), c.directory_beside);
  }
}

TEST(Replacing, KeepsTheAccessListAndExtendedAttributes) {
  if (!runs_natively()) GTEST_SKIP() << "POSIX access lists";
  if (!have_command("setfacl") || !have_command("getfacl")) GTEST_SKIP() << "needs acl";
  TempDir dir;
  dir.write("data.txt", lines_of("A1", 3));
  const fs::path summary = dir.write(k_name, k_old);
  const std::string quoted = "'" + summary.string() + "'";
  ASSERT_EQ(std::system(("chmod 640 " + quoted + " && setfacl -m u:nobody:rw- " + quoted).c_str()),
            0);
  if (::setxattr(summary.c_str(), "user.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  const std::string acl_before = command_output("getfacl -cp " + quoted);
  ASSERT_NE(acl_before.find("user:nobody:rw-"), std::string::npos) << acl_before;
  ASSERT_NE(acl_before.find("group::r--"), std::string::npos) << acl_before;
  const std::uint64_t inode = inode_of(summary);

  RunResult run = run_program(dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(summary), as_summary(lines_of("A1", 3)));
  EXPECT_NE(inode_of(summary), inode) << "replaced, not written in place";
  EXPECT_EQ(command_output("getfacl -cp " + quoted), acl_before);
  char value[16] = {};
  EXPECT_EQ(::getxattr(summary.c_str(), "user.note", value, sizeof value), 4);
  EXPECT_EQ(std::string(value), "kept");
}

// Where a one-step replace cannot keep what the old file has, the file is written where it is.
TEST(Replacing, WrittenInPlaceWhereNoReplaceKeepsTheFile) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root to run as another user";
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& summary)> prepare;
    bool as_user;
  };
  const Case cases[] = {
      {"a directory that takes no new files",
       [](const fs::path& dir, const fs::path& summary) {
         ::chmod(summary.c_str(), 0666);
         ::chmod(dir.c_str(), 0555);
       },
       true},
      {"a file of another user in a shared directory",
       [](const fs::path& dir, const fs::path& summary) {
         ::chmod(summary.c_str(), 0666);
         ::chmod(dir.c_str(), 01777);
       },
       true},
      {"a mount point",
       [](const fs::path&, const fs::path& summary) {
         ASSERT_EQ(::mount(summary.c_str(), summary.c_str(), nullptr, MS_BIND, nullptr), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path work = dir.path() / "work";
    const std::string source = lines_of("A1", 500);
    dir.write("work/data.txt", source);
    const fs::path summary = dir.write("work/" + k_name, std::string(100000, 'o'));
    ::chmod(dir.path().c_str(), 0755);
    c.prepare(work, summary);
    const std::uint64_t inode = inode_of(summary);
    RunResult run = run_program(work, {.as_unprivileged_user = c.as_user});
    ::umount2(summary.c_str(), MNT_DETACH);
    ::chmod(work.c_str(), 0755);
    // log.txt cannot be made in the read-only directory; the run goes on without it.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(summary), as_summary(source));
    EXPECT_EQ(inode_of(summary), inode);
    EXPECT_EQ(leftovers(work), Lines{});
  }
}

// A user's own summary that is read-only, in a directory of theirs, is replaced like any other
// and stays read-only: looking at it needs no right to write it.
TEST(Replacing, AReadOnlyFileOfOnesOwnIsReplacedAndStaysReadOnly) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  const fs::path work = dir.path() / "work";
  const std::string source = lines_of("A1", 5);
  dir.write("work/data.txt", source);
  const fs::path summary = dir.write("work/" + k_name, "old\r\n");
  ::chmod(dir.path().c_str(), 0755);
  for (const fs::path& each : {work, work / "data.txt", summary}) {
    ASSERT_EQ(::chown(each.c_str(), unprivileged_uid(), unprivileged_uid()), 0);
  }
  ::chmod(summary.c_str(), 0444);
  const std::uint64_t inode = inode_of(summary);
  RunResult run = run_program(work, {.as_unprivileged_user = true});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(summary), as_summary(source));
  EXPECT_NE(inode_of(summary), inode) << "replaced, not written in place";
  struct stat st {};
  ASSERT_EQ(::stat(summary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// Names that Windows cannot hold end the run there with the character named; elsewhere they are
// ordinary names.
TEST(Replacing, CharactersWindowsNamesCannotHold) {
  struct Case {
    std::string key;
    std::string held;
  };
  const Case cases[] = {
      {"A?1", "\"?\""},
      {"A*1", "\"*\""},
      {"A<1", "\"<\""},
      {"A>1", "\">\""},
      {"A|1", "\"|\""},
      {"A\"1", "\"\"\""},
      {"A\x01"
       "1",
       "the control character U+0001"},
      {"A\x1F"
       "1",
       "the control character U+001F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    const std::string name = "Zusammenfassung_" + c.key + "_12345678.txt";
    dir.write("data.txt", lines_of(c.key, 1));
    RunResult run = run_program(dir.path());
    if (runs_natively()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(read_file(dir.path() / name), as_summary(lines_of(c.key, 1)));
      continue;
    }
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              report_for("the summary file name is not a plain file name: it holds " + c.held));
    auto lines = messages(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Writing to file " + name);
    EXPECT_EQ(leftovers(dir.path()), Lines{});
  }
}

// A Windows program that holds a file open, sharing it as asked, until its input ends.
class HeldOpen {
 public:
  HeldOpen(const fs::path& file, const std::string& sharing) {
    std::string program = std::getenv("TESSARO_PROGRAM");
    fs::path holder = fs::path(program).parent_path() / "hold_file.exe";
    int in[2];
    int out[2];
    // Not inherited by the program run meanwhile, so that closing our end ends the holder's input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp(std::getenv("TESSARO_LAUNCHER"), std::getenv("TESSARO_LAUNCHER"), holder.c_str(),
               file.c_str(), sharing.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_input = in[1];
    char buffer[64] = {};
    ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
    m_held = n > 0 && std::string_view(buffer).starts_with("held");
    ::close(out[0]);
  }
  ~HeldOpen() { release(); }
  bool held() const { return m_held; }
  // Lets go of the file, and waits until the holder has ended.
  void release() {
    if (m_input >= 0) ::close(m_input);
    m_input = -1;
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_input = -1;
  bool m_held = false;
};

// A summary that is replaced is looked at with attribute and security reads only: an open for
// writing would fetch a cloud placeholder and invite a scan when it closes. Wine's trace of the
// run shows every open of the name and the access it asked for.
TEST(Replacing, AReplacedSummaryIsNeverOpenedForWriting) {
  if (runs_natively()) GTEST_SKIP() << "Windows access rights, as Wine traces them";
  TempDir dir;
  dir.write("data.txt", lines_of("A1", 3));
  dir.write(k_name, k_old);
  RunOptions options;
  options.environment = {{"WINEDEBUG", "trace+file"}};
  RunResult run = run_program(dir.path(), options);
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.path() / k_name), as_summary(lines_of("A1", 3)));
  int opens = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = run.err.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(run.err.data() + at, end - at);
    if (line.find("NtCreateFile") == std::string_view::npos ||
        line.find(k_name) == std::string_view::npos) {
      continue;
    }
    const std::size_t access = line.find("access=");
    ASSERT_NE(access, std::string_view::npos) << line;
    const unsigned long mask = std::stoul(std::string(line.substr(access + 7, 8)), nullptr, 16);
    // FILE_WRITE_DATA, FILE_APPEND_DATA, GENERIC_WRITE, GENERIC_ALL.
    constexpr unsigned long k_writes = 0x2 | 0x4 | 0x40000000 | 0x10000000;
    EXPECT_EQ(mask & k_writes, 0u) << line;
    ++opens;
  }
  EXPECT_GT(opens, 0) << "the trace showed no open of the summary";
}

// Ctrl+C during the writing phase (SIGINT to the Wine process, which Wine hands to the console's
// control handlers): the run stops at the next name, leaves no pending file and only whole
// summaries, and ends with STATUS_CONTROL_C_EXIT (0xC000013A, of which the exit status keeps the
// low byte).
TEST(Replacing, CtrlCWhileWritingLeavesNoPendingFile) {
  if (runs_natively()) GTEST_SKIP() << "Windows console control events, as Wine hands them on";
  TempDir dir;
  std::string text;
  for (int g = 0; g < 3000; ++g)
    text += "K" + std::to_string(g) + ";a;b;c;d;e;12345678;f;g;h;i;j;k\n";
  dir.write("data.txt", text);
  RunOptions options;
  options.act_after_line = "#### Writing files:";
  options.act = [](pid_t pid) { ::kill(pid, SIGINT); };
  RunResult run = run_program(dir.path(), options);
  EXPECT_EQ(run.exit_code, 0x3A) << run.err;
  EXPECT_EQ(leftovers(dir.path()), Lines{});
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("Zusammenfassung_")) continue;
    const std::string key = name.substr(16, name.size() - 16 - 13);
    EXPECT_EQ(read_file(entry.path()), key + ";a;b;c;d;e;12345678;f;g;h;i;j;k\r\n") << name;
  }
}

// A sync client, a backup tool or a scanner opens a fresh source without sharing for a moment: the
// opening is tried again, and the source's lines reach its summary.
TEST(Reading, ASourceHeldWithoutSharingForAMomentIsRead) {
  if (runs_natively()) GTEST_SKIP() << "Windows sharing modes";
  TempDir dir;
  const std::string source = lines_of("A1", 3, 0);
  const fs::path path = dir.write("neu/data.txt", source);
  HeldOpen holder(path, "");
  ASSERT_TRUE(holder.held());
  RunOptions options;
  options.act_after_line = "#### Reading files:";
  options.act_delay = std::chrono::milliseconds(400);
  options.act = [&](pid_t) { holder.release(); };
  RunResult run = run_program(dir.path(), options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find("skipping it"), std::string::npos) << run.out;
  EXPECT_EQ(read_file(dir.path() / k_name), as_summary(source));
}

TEST(Replacing, ASummaryHeldOpenElsewhereIsNeverTorn) {
  if (runs_natively()) GTEST_SKIP() << "Windows sharing modes";
  const std::string source = lines_of("A1", 20000, 40);
  const std::string full = as_summary(source);
  struct Case {
    const char* what;
    const char* sharing;
    bool let_go_at_turn;  // 50 ms after the name's turn has come, as a virus scanner does
    bool may_keep_old;    // the system may not replace a file while it is open
  };
  const Case cases[] = {
      // Replaced where the system replaces a file that is open (POSIX semantics); where it does
      // not (Wine), the run ends and the old file stays.
      {"held with write and delete sharing", "rwd", false, true},
      // The replace is tried again until the holder lets go.
      {"held for a moment once the name's turn has come", "rwd", true, false},
      {"held with write sharing only: written in place", "rw", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("data.txt", source);
    const fs::path summary = dir.write(k_name, k_old);
    HeldOpen holder(summary, c.sharing);
    ASSERT_TRUE(holder.held());
    RunOptions options;
    if (c.let_go_at_turn) {
      options.act_after_line = "Writing to file " + k_name;
      options.act_delay = std::chrono::milliseconds(50);
      options.act = [&](pid_t) { holder.release(); };
    }
    RunResult run = run_program(dir.path(), options);
    const std::string now = read_file(summary);
    if (c.may_keep_old && run.exit_code != 0) {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(now, k_old) << now.size() << " bytes";
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(now, full);
    }
    EXPECT_EQ(leftovers(dir.path()), Lines{});
  }
}

TEST(Replacing, WhereCaseIsIgnoredNamesTellWhatIdentitiesDoNot) {
  if (!runs_natively()) GTEST_SKIP() << "mounts a file system";
  TempDir dir;
  const fs::path work = dir.path() / "exfat";
  CaseBlindFileSystem exfat(work);
  if (!exfat.mounted()) GTEST_SKIP() << "no exFAT through FUSE here (needs root, exfat-fuse)";
  {
    SCOPED_TRACE("a source in lower case");
    const std::string source = lines_of("A1", 2);
    std::ofstream(work / "zusammenfassung_a1_12345678.txt", std::ios::binary) << source;
    RunResult run = run_program(work);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, report_for("the file is the source file ./zusammenfassung_a1_12345678.txt "
                                  "read in this run; writing it would replace that source"));
    EXPECT_EQ(read_file(work / "zusammenfassung_a1_12345678.txt"), source);
    fs::remove(work / "zusammenfassung_a1_12345678.txt");
  }
  {
    SCOPED_TRACE("two keys that differ in case");
    const std::string upper = lines_of("Ab1", 1);
    std::ofstream(work / "data.txt", std::ios::binary) << upper << lines_of("aB1", 1);
    RunResult run = run_program(work);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, report_for("the file is the summary file Zusammenfassung_Ab1_12345678.txt "
                                  "written earlier in this run; writing it would replace that "
                                  "file's entries"));
    EXPECT_EQ(read_file(work / "Zusammenfassung_Ab1_12345678.txt"), as_summary(upper));
    EXPECT_EQ(leftovers(work), Lines{});
  }
}

}  // namespace
}  // namespace converter::e2e
