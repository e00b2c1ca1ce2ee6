// Whole runs seen from outside: summary files byte for byte, the records in order, and the ways a
// run ends in failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "e2e/e2e.h"

namespace converter::e2e {
namespace {

const std::string k_a1 = "048274;a;b;c;d;e;12345678;f;g;h;i;j;k";
const std::string k_a2 = "048274;x;b;c;d;e;12345678;f;g;h;i;j;k;;  ";     // trailing blanks kept
const std::string k_a3 = "048274;lone\rcr;b;c;d;e;12345678;f;g;h;i;j;k";  // a lone CR kept
const std::string k_b1 = "48274;a;b;c;d;e;12345678;f;g;h;i;j;k";          // another key
const std::string k_c1 = "511023;a;b;c;d;e;20231101;f;g;h;i;j;k";

const std::string k_name_a = "Zusammenfassung_048274_12345678.txt";
const std::string k_name_b = "Zusammenfassung_48274_12345678.txt";
const std::string k_name_c = "Zusammenfassung_511023_20231101.txt";

std::vector<std::string> summary_files_below(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("Zusammenfassung")) {
      found.push_back(entry.path().lexically_relative(root).generic_string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(WholeRun, SummaryFilesAndRecordsInOrder) {
  TempDir dir;
  dir.write("a/one.txt", k_a1 + "\n" + k_c1 + "\n" + k_a2 + "\n");  // LF line ends
  dir.write("b/c/two.txt", crlf({k_b1, k_a3, k_a1}));               // CR LF line ends
  RunResult run = run_program(dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");

  auto lines = without_log_file_reading(messages(run.out));
  auto files = reading_records(lines);
  ASSERT_EQ(files.size(), 2u);
  // Group order is that of first insertion, and entries keep the reading order across files;
  // the files come in the order the system lists the directories.
  const bool one_first = files[0].name == "one.txt";
  const std::string group_a = "    Group Mandantennummer: 048274; Abrechnungszeitraum: 12345678: ";
  const std::string group_b = "    Group Mandantennummer: 48274; Abrechnungszeitraum: 12345678: ";
  const std::string group_c = "    Group Mandantennummer: 511023; Abrechnungszeitraum: 20231101: ";
  const Lines one_then_two = {
      "Starting Norvik Tessaro converter (version 0.4.0)",
      "#### Reading files:",
      "Reading file one.txt",
      "    Found 3 entries",
      "Reading file two.txt",
      "    Found 3 entries",
      "Reading files finished; read a total of 3 files",
      "#### Statistics:",
      "Found a total of 6 entries",
      "Found a total of 3 groups",
      group_a + "found a total of 4 entries",
      group_c + "found a total of 1 entries",
      group_b + "found a total of 1 entries",
      "#### Writing files:",
      "Writing to file " + k_name_a,
      "    Wrote 4 entries",
      "Writing to file " + k_name_c,
      "    Wrote 1 entries",
      "Writing to file " + k_name_b,
      "    Wrote 1 entries",
  };
  const Lines two_then_one = {
      "Starting Norvik Tessaro converter (version 0.4.0)",
      "#### Reading files:",
      "Reading file two.txt",
      "    Found 3 entries",
      "Reading file one.txt",
      "    Found 3 entries",
      "Reading files finished; read a total of 3 files",
      "#### Statistics:",
      "Found a total of 6 entries",
      "Found a total of 3 groups",
      group_b + "found a total of 1 entries",
      group_a + "found a total of 4 entries",
      group_c + "found a total of 1 entries",
      "#### Writing files:",
      "Writing to file " + k_name_b,
      "    Wrote 1 entries",
      "Writing to file " + k_name_a,
      "    Wrote 4 entries",
      "Writing to file " + k_name_c,
      "    Wrote 1 entries",
  };
  EXPECT_EQ(lines, one_first ? one_then_two : two_then_one);
  EXPECT_EQ(read_file(dir.path() / k_name_a),
            one_first ? crlf({k_a1, k_a2, k_a3, k_a1}) : crlf({k_a3, k_a1, k_a1, k_a2}));
  EXPECT_EQ(read_file(dir.path() / k_name_b), crlf({k_b1}));
  EXPECT_EQ(read_file(dir.path() / k_name_c), crlf({k_c1}));
  EXPECT_EQ(summary_files_below(dir.path()),
            (std::vector<std::string>{k_name_a, k_name_b, k_name_c}));
  EXPECT_EQ(read_file(dir.path() / "log.txt"), run.out);
}

TEST(WholeRun, SecondRunOverwritesWithIdenticalBytes) {
  TempDir dir;
  dir.write("src/data.txt", crlf({k_a1, k_c1, k_a2}));
  // An older, longer summary file must leave no trace.
  dir.write(k_name_c, std::string(5000, 'o') + "\r\n");
  RunResult first = run_program(dir.path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::string a = read_file(dir.path() / k_name_a);
  EXPECT_EQ(read_file(dir.path() / k_name_c), crlf({k_c1}));

  RunResult second = run_program(dir.path());
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(read_file(dir.path() / k_name_a), a);
  EXPECT_EQ(read_file(dir.path() / k_name_c), crlf({k_c1}));
  auto lines = messages(second.out);
  auto writing = std::find(lines.begin(), lines.end(), "#### Writing files:");
  ASSERT_NE(writing, lines.end());
  Lines written(writing + 1, lines.end());
  ASSERT_EQ(written.size(), 6u);
  for (std::size_t i = 0; i < written.size(); i += 3) {
    EXPECT_TRUE(written[i].starts_with("Writing to file ")) << written[i];
    EXPECT_EQ(written[i + 1], "    File already exists, overwriting it");
  }
}

// Summary files are written two at a time where a second thread can be had; with descriptors to
// spare for little more than one file at a time, every group is still written whole, new or
// replacing an old file, and nothing is left beside them.
TEST(WholeRun, ManyGroupsWithFewDescriptorsAreAllWritten) {
  if (!runs_natively()) GTEST_SKIP() << "resource limits are POSIX";
  TempDir dir;
  std::map<std::string, std::string> expected;
  for (int g = 0; g < 30; ++g) {
    std::string line = "K" + std::to_string(g) + ";a;b;c;d;e;12345678;f;g;h;i;j;k";
    dir.write("d" + std::to_string(g % 4) + "/f" + std::to_string(g) + ".txt",
              std::string(line + "\n") + line + "\n");
    expected["Zusammenfassung_K" + std::to_string(g) + "_12345678.txt"] = crlf({line, line});
  }
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run == 1 ? "new files" : "replacing them");
    RunResult result = run_program(dir.path(), {.open_files_limit = 14});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("Zusammenfassung")) found[name] = read_file(entry.path());
    }
    EXPECT_EQ(found, expected);
  }
}

// Something that must not be written stands at a group's summary name: the run ends at that
// group, after the notice and with the reason, the groups before it written and the ones after it
// untouched, what stood there as it was, and the same in every further run.
TEST(WholeRun, WhatMustNotBeWrittenAtASummaryNameEndsTheRunThere) {
  struct Case {
    const char* what;
    bool posix_only;
    // Puts the thing at `name` in `dir`, whose source is data.txt; returns the report expected
    // natively (under Wine only its beginning is checked, where the system's text differs).
    std::function<std::string(TempDir& dir, const fs::path& at)> place;
    std::function<void(const fs::path& at)> still_there;
    bool reader = false;  // a FIFO with a reader holding it open
  };
  const Case cases[] = {
      {"a directory", false,
       [](TempDir&, const fs::path& at) {
         fs::create_directory(at);
         return std::string("Is a directory (os error 21)");
       },
       [](const fs::path& at) { EXPECT_TRUE(fs::is_directory(at)); }},
      {"a FIFO", true,
       [](TempDir&, const fs::path& at) {
         EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0);
         return std::string("is a FIFO, not a regular file");
       },
       [](const fs::path& at) { EXPECT_TRUE(fs::is_fifo(at)); }},
      {"a FIFO that a reader holds open", true,
       [](TempDir&, const fs::path& at) {
         EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0);
         return std::string("is a FIFO, not a regular file");
       },
       [](const fs::path& at) { EXPECT_TRUE(fs::is_fifo(at)); }, true},
      {"another name of the source", false,
       [](TempDir& dir, const fs::path& at) {
         if (runs_natively()) {
           fs::create_hard_link(dir.path() / "data.txt", at);
           return std::string(
               "the file is the source file ./data.txt read in this run; "
               "writing it would replace that source");
         }
         // Letter case does not matter to Windows: the summary name reaches this source.
         fs::rename(dir.path() / "data.txt", dir.path() / "zusammenfassung_48274_12345678.txt");
         return std::string(
             "the file is the source file .\\zusammenfassung_48274_12345678.txt "
             "read in this run; writing it would replace that source");
       },
       [](const fs::path&) {}},
  };
  const std::string source = crlf({k_a1, k_b1, k_c1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.posix_only && !runs_natively()) continue;
    TempDir dir;
    dir.write("data.txt", source);
    const fs::path at = dir.path() / k_name_b;
    const std::string reason = c.place(dir, at);
    const fs::path source_now = fs::exists(dir.path() / "data.txt")
                                    ? dir.path() / "data.txt"
                                    : dir.path() / "zusammenfassung_48274_12345678.txt";
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("run " + std::to_string(round));
      int held = c.reader ? ::open(at.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      RunResult run = run_program(dir.path(), {.timeout_seconds = 20});
      if (held >= 0) ::close(held);
      ASSERT_EQ(run.signal, 0) << "it hung";
      EXPECT_EQ(run.exit_code, 1);
      if (runs_natively() || std::string_view(c.what) != "a directory") {
        EXPECT_EQ(run.err, report_for(reason));
      } else {
        EXPECT_TRUE(run.err.starts_with("Error: IoError occurred\n\nCaused by:\n    ")) << run.err;
      }
      auto lines = messages(run.out);
      // From the second run on, the first group's file is there from the run before.
      Lines expected = {"#### Writing files:", "Writing to file " + k_name_a};
      if (round > 1) expected.push_back("    File already exists, overwriting it");
      expected.insert(expected.end(), {"    Wrote 1 entries", "Writing to file " + k_name_b,
                                       "    File already exists, overwriting it"});
      ASSERT_GE(lines.size(), expected.size());
      EXPECT_EQ(Lines(lines.end() - static_cast<long>(expected.size()), lines.end()), expected);
      EXPECT_EQ(read_file(dir.path() / k_name_a), crlf({k_a1}));
      EXPECT_FALSE(fs::exists(dir.path() / k_name_c));
      EXPECT_EQ(read_file(source_now), source);
      c.still_there(at);
      // The log holds every record and not the report.
      EXPECT_EQ(read_file(dir.path() / "log.txt"), run.out);
    }
  }
}

// A failed run waits for a key only in a console window of its own; with its streams redirected
// (scripts, scheduled runs, these tests) it ends at once.
TEST(WholeRun, AFailedRunWithRedirectedStreamsEndsAtOnce) {
  TempDir dir;
  dir.write("data.txt", crlf({k_a1}));
  fs::create_directory(dir.path() / k_name_a);
  const auto start = std::chrono::steady_clock::now();
  RunResult run = run_program(dir.path());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.find("Press any key"), std::string::npos) << run.err;
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(WholeRun, UnwritableWorkingDirectory) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  dir.write("data.txt", crlf({k_a1}));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  RunResult run = run_program(dir.path(), {.as_unprivileged_user = true});
  EXPECT_EQ(run.exit_code, 1);
  auto lines = messages(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Writing to file " + k_name_a);
  EXPECT_NE(run.err.find("log.txt"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with(report_for("Permission denied (os error 13)"))) << run.err;
  EXPECT_FALSE(fs::exists(dir.path() / "log.txt"));
}

TEST(WholeRun, KeysDifferingInCaseNeverReplaceAnEarlierFile) {
  TempDir dir;
  const std::string upper = "A1;a;b;c;d;e;12345678;f;g;h;i;j;k";
  const std::string lower = "a1;a;b;c;d;e;12345678;f;g;h;i;j;k";
  dir.write("data.txt", crlf({upper, lower}));
  RunResult run = run_program(dir.path());
  if (runs_natively()) {
    // Letter case matters here: two files.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(dir.path() / "Zusammenfassung_A1_12345678.txt"), crlf({upper}));
    EXPECT_EQ(read_file(dir.path() / "Zusammenfassung_a1_12345678.txt"), crlf({lower}));
    return;
  }
  // Where the file system ignores case both names reach one file, which keeps the first group.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, report_for("the file is the summary file Zusammenfassung_A1_12345678.txt "
                                "written earlier in this run; writing it would replace that "
                                "file's entries"));
  EXPECT_EQ(read_file(dir.path() / "Zusammenfassung_A1_12345678.txt"), crlf({upper}));
  auto lines = messages(run.out);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"Writing to file Zusammenfassung_a1_12345678.txt",
                   "    File already exists, overwriting it"}));
}

TEST(WholeRun, KeysThatAreNotPlainFileNamesAreRefused) {
  struct Case {
    std::string name;
    std::string line;
    std::string logged_name;
    std::string held;  // how the report names the character
  };
  const Case cases[] = {
      // Fields 2 and 8 make these data lines; the key is still fields 1 and 7.
      {"parent", "../../escape;9;b;c;d;e;f;12345678;g;h;i;j;k;l",
       "Zusammenfassung_../../escape_f.txt", "\"/\""},
      {"nul", std::string("a") + '\0' + "1;b;c;d;e;f;12345678;g;h;i;j;k;l",
       std::string("Zusammenfassung_a") + '\0' + "1_12345678.txt", "the control character U+0000"},
      {"backslash", "a\\b1;b;c;d;e;f;12345678;g;h;i;j;k;l", "Zusammenfassung_a\\b1_12345678.txt",
       "\"\\\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path work = dir.path() / "work";
    fs::create_directories(work /
                           "Zusammenfassung_..");  // would make the first name resolve outside
    std::ofstream(work / "data.txt", std::ios::binary) << c.line << "\n";
    RunResult run = run_program(work);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.err,
              report_for("the summary file name is not a plain file name: it holds " + c.held))
        << c.name;
    auto lines = messages(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Writing to file " + c.logged_name) << c.name;
    EXPECT_EQ(summary_files_below(dir.path()),
              (std::vector<std::string>{"work/Zusammenfassung_.."}))
        << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "escape_f.txt")) << c.name;
  }
}

}  // namespace
}  // namespace converter::e2e
