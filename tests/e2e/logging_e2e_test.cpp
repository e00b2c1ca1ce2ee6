// The program shell and its logging, seen from outside: console, log.txt, stderr, exit status.

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "e2e/e2e.h"

namespace converter::e2e {
namespace {

const Lines k_empty_run = {
    "Starting Norvik Tessaro converter (version 0.4.0)",
    "#### Reading files:",
    "Reading files finished; read a total of 1 files",
    "#### Statistics:",
    "Found a total of 0 entries",
    "Found a total of 0 groups",
    "#### Writing files:",
    "    No files written, no entries found",
};

TEST(Logging, EmptyDirectoryRunLogsToConsoleAndLogFile) {
  TempDir dir;
  RunResult run = run_program(dir.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  auto lines = messages(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Starting Norvik Tessaro converter (version 0.4.0)");
  EXPECT_EQ(without_log_file_reading(lines), k_empty_run);
  // The file holds exactly the console lines, timestamps included.
  EXPECT_EQ(read_file(dir.path() / "log.txt"), run.out);
}

// The log file is made by the start record, before the walk lists the working directory: every
// run meets it as a source, however far behind the records the console is (on one core, the
// console's thread runs only when the main thread gives way).
TEST(Logging, EveryRunMeetsItsLogFileAsASource) {
  if (!runs_natively()) GTEST_SKIP() << "taskset";
  TempDir dir;
  for (int run_number = 0; run_number < 10; ++run_number) {
    RunResult run = run_program(dir.path(), {.under = {"taskset", "-c", "0"}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(without_log_file_reading(messages(run.out)), k_empty_run) << "run " << run_number;
  }
}

// The time zone of the system (here the one TZ names, which Wine takes as the system's too), not
// UTC, whichever C runtime the program has.
TEST(Logging, TimestampsAreLocalTime) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Kolkata")) GTEST_SKIP() << "no tzdata";
  TempDir dir;
  auto stamp = [](std::time_t at) {
    std::tm local{};
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    ::localtime_r(&at, &local);
    ::unsetenv("TZ");
    ::tzset();
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  };
  std::time_t before = std::time(nullptr);
  RunResult run = run_program(dir.path(), {.environment = {{"TZ", "Asia/Kolkata"}}});
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_GE(run.out.size(), 19u);
  std::string first = run.out.substr(0, 19);
  // Kolkata is 5:30 ahead of UTC all year, so no other zone's time can pass for it.
  EXPECT_TRUE(first >= stamp(before) && first <= stamp(after))
      << first << " not between " << stamp(before) << " and " << stamp(after);
}

TEST(Logging, ArgumentsAreIgnored) {
  TempDir dir;
  RunResult run = run_program(dir.path(), {.args = {"--help", "-v", "other"}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(without_log_file_reading(messages(run.out)), k_empty_run);
}

TEST(Logging, SecondRunEmptiesTheLogFirst) {
  TempDir dir;
  dir.write("log.txt", std::string(20000, 'x') + "\n");
  RunResult first = run_program(dir.path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(read_file(dir.path() / "log.txt"), first.out);  // the old content is gone
  RunResult second = run_program(dir.path());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(read_file(dir.path() / "log.txt"), second.out);
}

TEST(Logging, LogFileThatIsADirectoryLeavesConsoleOutputAndDiagnostics) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "log.txt");
  RunResult run = run_program(dir.path());
  EXPECT_EQ(run.exit_code, 0);
  Lines expected = k_empty_run;
  expected[2] = "Reading files finished; read a total of 0 files";
  EXPECT_EQ(messages(run.out), expected);
  // The cause once, when the first record could not reach the file, and once more at the end
  // with the count of the records after it that could not either.
  const auto lines = split_lines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_NE(lines[0].find("log.txt"), std::string::npos) << run.err;
  EXPECT_EQ(lines[1], lines[0] + " (repeated " + std::to_string(expected.size() - 1) + " times)");
}

TEST(Logging, UnusableStandardOutputDoesNotEndTheRun) {
  for (StdoutMode mode : {StdoutMode::closed, StdoutMode::broken_pipe}) {
    TempDir dir;
    RunResult run = run_program(dir.path(), {.stdout_mode = mode});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_log_file_reading(messages(read_file(dir.path() / "log.txt"))), k_empty_run);
  }
}

// Every record meets the broken pipe; the cause is said once, and its count at the end.
TEST(Logging, BrokenPipeIsReportedOnStandardErrorOnce) {
  if (!runs_natively()) GTEST_SKIP() << "POSIX pipes only";
  TempDir dir;
  for (int i = 0; i < 20; ++i) dir.write("d" + std::to_string(i) + ".txt", "A1;1\n");
  RunResult run = run_program(dir.path(), {.stdout_mode = StdoutMode::broken_pipe});
  const auto lines = split_lines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[0], "tessaro: cannot write to standard output: Broken pipe (os error 32)");
  const auto records = messages(read_file(dir.path() / "log.txt")).size();
  EXPECT_EQ(lines[1], lines[0] + " (repeated " + std::to_string(records - 1) + " times)");
}

TEST(Logging, UnsearchableWorkingDirectoryEndsTheRunBeforeAnyRecord) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  auto work = dir.path() / "work";
  std::filesystem::create_directory(work);
  ASSERT_EQ(::chmod(work.c_str(), 0700), 0);
  RunResult run = run_program(work, {.as_unprivileged_user = true});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: Log cannot be written, e.g. because the configured output directory is not "
            "accessible\n\nCaused by:\n    Permission denied (os error 13)\n");
  EXPECT_FALSE(std::filesystem::exists(work / "log.txt"));
}

}  // namespace
}  // namespace converter::e2e
