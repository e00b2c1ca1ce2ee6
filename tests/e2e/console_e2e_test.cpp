// What a person who double-clicked the program sees in its console window: the progress in the
// title, and, where there is something to read, a wait for a key before the window closes.
// Under Wine a terminal of its own stands for that window.

#include <fmt/format.h>

#include "e2e/e2e.h"

namespace converter::e2e {
namespace {

const std::string k_title = "\x1b]0;";

enum class Fixture { clean, skipped_file, failed, log_file_on_disk };

void prepare(TempDir& dir, Fixture fixture) {
  dir.write("data.txt", crlf({k_line}));
  dir.write("more.txt", crlf({k_line}));
  if (fixture == Fixture::skipped_file) dir.write("notes.txt", "not a data line\r\n");
  if (fixture == Fixture::log_file_on_disk) {
    // More than the log file's buffer of records before log.txt is read: its first line is on
    // the disk then, and it is skipped as no data file.
    for (int i = 0; i < 200; ++i) dir.write(fmt::format("a{}.txt", 1000 + i), crlf({k_line}));
  }
  if (fixture == Fixture::failed) {
    std::filesystem::create_directory(dir.path() / "Zusammenfassung_A1_12345678.txt");
  }
}

// The text after the last title the terminal was given.
std::string last_title(const std::string& output) {
  std::size_t at = output.rfind(k_title);
  if (at == std::string::npos) return "(none)";
  std::size_t end = output.find('\x07', at);
  return output.substr(at + k_title.size(), end - at - k_title.size());
}

TEST(ConsoleWindow, WaitsForAKeyOnlyWhenThereIsSomethingToRead) {
  struct Case {
    const char* what;
    Fixture fixture;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* reason;  // nullptr: the window closes at once
    int exit_code;
  };
  const Case cases[] = {
      {"a clean run", Fixture::clean, {}, nullptr, 0},
      {"only the log file skipped", Fixture::log_file_on_disk, {}, nullptr, 0},
      {"a skipped file",
       Fixture::skipped_file,
       {},
       "The run gave warnings; the details are in log.txt.",
       0},
      {"a skipped file, German interface",
       Fixture::skipped_file,
       {{"LC_ALL", "de_DE.UTF-8"}},
       "Beim Lauf gab es Warnungen; die Einzelheiten stehen in log.txt.",
       0},
      {"a failed run",
       Fixture::failed,
       {},
       "The run failed; the report is above, the details are in log.txt.",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    prepare(dir, c.fixture);
    // The key only once the countdown has gone on by a second.
    TerminalRun run = run_in_terminal(
        dir.path(), {.environment = c.environment, .key_after = std::string("in 59 s")});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    if (!runs_natively() && c.reason != nullptr) {
      EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("in 60 s"), std::string::npos) << run.output;
      EXPECT_TRUE(run.key_typed) << run.output;
      EXPECT_GE(run.took, std::chrono::seconds(1));
    } else {
      // Nothing to read, or no console window of its own (POSIX): it ends by itself.
      // (Windows lists a folder in name order, so log.txt comes after the data files.)
      if (c.fixture == Fixture::log_file_on_disk && !runs_natively()) {
        EXPECT_NE(run.output.find("Line is invalid"), std::string::npos) << "log.txt not skipped";
      }
      EXPECT_EQ(run.output.find(" s. "), std::string::npos) << run.output;
      EXPECT_FALSE(run.key_typed) << run.output;
    }
  }
}

// The title counts the files while the run lasts, and is the window's own again at the end.
TEST(ConsoleWindow, TitleShowsTheProgressAndComesBack) {
  if (runs_natively()) GTEST_SKIP() << "a console window's title: Windows, as Wine shows it";
  TempDir dir;
  prepare(dir, Fixture::clean);
  TerminalRun run = run_in_terminal(dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find(k_title + "tessaro \u2013 1 file read\x07"), std::string::npos)
      << run.output;
  EXPECT_EQ(last_title(run.output).find("tessaro"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace converter::e2e
