// The reading phase seen from outside: which files are read, what is said about each, statistics.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "e2e/e2e.h"

namespace converter::e2e {
namespace {

// Each test fills a temporary directory, runs the program in it and judges the run by its console
// output, broken down per file by read_records_of, and in some tests by the summary or source
// files on disk as well. Expected counts follow from the two sample lines: the first and seventh
// of the 13 fields form the group, so k_line_a belongs to 048274/12345678 and k_line_b to
// 511023/20231101. Tests needing links, FIFOs, limits or another user skip themselves or the
// affected case where these are not available.
const std::string k_line_a = "048274;a;b;c;d;e;12345678;f;g;h;i;j;k\n";
const std::string k_line_b = "511023;a;b;c;d;e;20231101;f;g;h;i;j;k\n";
const std::string k_warning = "    Error while reading file, skipping it: ";

// Runs the program and returns its per-file reading records, log.txt's own left out.
std::vector<FileRecords> read_records_of(const RunResult& run) {
  // Not fatal: after a failed run the records are still parsed, so the comparisons that follow
  // also show what was read.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto files = reading_records(messages(run.out));
  // Matches on the bare name, so a test source called log.txt would vanish from the results too,
  // in whatever directory it lay.
  std::erase_if(files, [](const FileRecords& f) { return f.name == "log.txt"; });
  return files;
}

// A multiset, because records carry names without directories and the tests fix no reading order:
// x/same.txt and y/same.txt count as two, and a file read twice shows up as a surplus name.
std::multiset<std::string> names_of(const std::vector<FileRecords>& files) {
  std::multiset<std::string> names;
  for (const auto& file : files) names.insert(file.name);
  return names;
}

// Gives the first matching line whole, or an empty string when there is none, which then fails the
// caller's comparison. A prefix shared by several lines finds only the earliest, so "Found a total
// of" yields the entries line and not the groups line after it.
std::string line_after(const Lines& lines, std::string_view prefix) {
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

TEST(Reading, NameFiltersAtEveryDepth) {
  TempDir dir;
  // The first eight names must be read, the last five not. "dir.txt" is a directory, so the suffix
  // must not stop the descent into it; "zusammenfassung_lower.txt" and "upper.TXT" show that
  // letter case counts in both the prefix and the suffix.
  for (std::string_view name : {"top.txt", "a/second.txt", "a/b/c/deep.txt", "dir.txt/inside.txt",
                                "zusammenfassung_lower.txt", ".txt", "x/same.txt", "y/same.txt",
                                // never read:
                                "upper.TXT", "more.txt.bak", "notxt",
                                "Zusammenfassung_9_12345678.txt", "a/b/Zusammenfassung.txt"}) {
    dir.write(name, k_line_a);
  }
  RunResult run = run_program(dir.path());
  auto files = read_records_of(run);
  EXPECT_EQ(names_of(files), (std::multiset<std::string>{"top.txt", "second.txt", "deep.txt",
                                                         "inside.txt", "zusammenfassung_lower.txt",
                                                         ".txt", "same.txt", "same.txt"}));
  for (const auto& file : files) EXPECT_EQ(file.records, Lines{"    Found 1 entries"}) << file.name;
  auto lines = messages(run.out);
  EXPECT_EQ(line_after(lines, "Reading files finished"),
            "Reading files finished; read a total of 9 files");  // log.txt included
  EXPECT_EQ(line_after(lines, "Found a total of"), "Found a total of 8 entries");
  // The skipped summary-named source keeps its content: it is neither read nor written.
  EXPECT_EQ(converter::testing::read_file(dir.path() / "Zusammenfassung_9_12345678.txt"), k_line_a);
}

TEST(Reading, LinksAreNotFollowed) {
  // Wine shows links made on the host as the files they point to, not as reparse points.
  if (!runs_natively()) GTEST_SKIP() << "host links are not links under Wine";
  TempDir dir;
  dir.write("real/target.txt", k_line_a);
  std::error_code ec;
  // The target is relative to the directory holding the link. If this first link cannot be made
  // the test is skipped; once it can, failing to make the second is an error.
  fs::create_symlink("real/target.txt", dir.path() / "link.txt", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_directory_symlink("real", dir.path() / "linked", ec);
  ASSERT_FALSE(ec);
  auto files = read_records_of(run_program(dir.path()));
  // Following the file link would add "link.txt", and following the directory link a second
  // "target.txt".
  EXPECT_EQ(names_of(files), (std::multiset<std::string>{"target.txt"}));
}

TEST(Reading, WarningsPerKindAndStatistics) {
  TempDir dir;
  dir.write("good.txt", k_line_a + k_line_b + k_line_a);
  // The valid lines around the broken one must not count: the file is skipped whole. The two
  // spaces before CR LF must survive in the quoted line, while the line ending must not.
  dir.write("sub/bad.txt", k_line_a + "only;three;fields  \r\n" + k_line_b);
  // The byte FC cannot occur in UTF-8. The escape ends before "l", which is no hex digit.
  dir.write("sub/latin1.txt", "048274;M\xFCller;b;c;d;e;12345678;f;g;h;i;j;k\n");
  // Nothing ever opens this FIFO for writing, so a program that opened it with a plain blocking
  // read would hang until the run's timeout.
  bool fifo = runs_natively() && ::mkfifo((dir.path() / "fifo.txt").c_str(), 0644) == 0;

  RunResult run = run_program(dir.path());
  auto files = read_records_of(run);
  for (const auto& file : files) {
    // Stays empty for an unexpected name, so any record about such a file fails the comparison.
    Lines expected;
    if (file.name == "good.txt") expected = {"    Found 3 entries"};
    if (file.name == "bad.txt") expected = {k_warning + "Line is invalid \"only;three;fields  \""};
    if (file.name == "latin1.txt") {
      std::string utf8 =
          k_warning +
          "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }";
      expected = {utf8, utf8};  // the reader's record, then the reading phase's
    }
    if (file.name == "fifo.txt") {
      std::string not_regular =
          k_warning + "Error { kind: InvalidInput, message: \"is a FIFO, not a regular file\" }";
      expected = {not_regular, not_regular};
    }
    EXPECT_EQ(file.records, expected) << file.name;
  }
  // The loop above checks only files that were reported; this count catches one that is missing.
  EXPECT_EQ(files.size(), fifo ? 4u : 3u);

  auto lines = messages(run.out);
  auto finished = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Reading files finished");
  });
  // Fatal, because the next line steps forward from this iterator.
  ASSERT_NE(finished, lines.end());
  Lines statistics(finished, finished + 6);
  EXPECT_EQ(statistics, (Lines{
                            "Reading files finished; read a total of " +
                                std::to_string(files.size() + 1) + " files",
                            "#### Statistics:",
                            "Found a total of 3 entries",
                            "Found a total of 2 groups",
                            "    Group Mandantennummer: 048274; Abrechnungszeitraum: 12345678: "
                            "found a total of 2 entries",
                            "    Group Mandantennummer: 511023; Abrechnungszeitraum: 20231101: "
                            "found a total of 1 entries",
                        }));
}

TEST(Reading, UnreadableFileIsWarnedAboutAndUnlistableDirectorySkippedSilently) {
  if (!can_drop_privileges()) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  // The other user has to create the log and the summaries here.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  dir.write("open.txt", k_line_a);
  auto secret = dir.write("secret.txt", k_line_a);
  // Mode 0 stops only an unprivileged user; root would read the file regardless, hence the run
  // under another user.
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  auto locked = dir.write("locked/inside.txt", k_line_a).parent_path();
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  RunResult run = run_program(dir.path(), {.as_unprivileged_user = true});
  auto files = read_records_of(run);
  EXPECT_EQ(names_of(files), (std::multiset<std::string>{"open.txt", "secret.txt"}));
  std::string denied =
      k_warning + "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }";
  for (const auto& file : files) {
    if (file.name == "secret.txt") {
      // Two records, as for the other read errors: the reader's and the reading phase's.
      EXPECT_EQ(file.records, (Lines{denied, denied}));
    }
  }
  EXPECT_EQ(run.err, "");
}

// Names that Windows changes or maps to devices unless paths are extended-length: each must be
// read as the file it names, exactly once.
TEST(Reading, NamesWithTrailingDotsAndDeviceNamesAreOrdinaryFiles) {
  TempDir dir;
  // A group of its own tells "dot." from "dot": if both paths led to one file there would still be
  // 7 entries, but only 2 groups instead of 3.
  const std::string k_line_c = "600001;a;b;c;d;e;20240101;f;g;h;i;j;k\n";
  dir.write("dot./b.txt", k_line_a);
  dir.write("dot/b.txt", k_line_c);
  for (std::string_view name : {"con.txt", "aux.txt", "nul.txt", "prn.txt", "com1.txt"}) {
    dir.write(fs::path("devices") / name, k_line_b);
  }
  RunResult run = run_program(dir.path(), {.timeout_seconds = 60});
  auto files = read_records_of(run);
  EXPECT_EQ(names_of(files), (std::multiset<std::string>{"b.txt", "b.txt", "con.txt", "aux.txt",
                                                         "nul.txt", "prn.txt", "com1.txt"}));
  for (const auto& file : files) EXPECT_EQ(file.records, Lines{"    Found 1 entries"}) << file.name;
  auto lines = messages(run.out);
  EXPECT_EQ(line_after(lines, "Found a total of"), "Found a total of 7 entries");
  // The 3 in the prefix is needed to get past the entries line, which starts with the same words.
  EXPECT_EQ(line_after(lines, "Found a total of 3"), "Found a total of 3 groups");
  std::string devices_summary;
  // The five device-named files hold the same line, so the expected summary does not depend on the
  // order they are read in.
  for (int i = 0; i < 5; ++i) devices_summary += "511023;a;b;c;d;e;20231101;f;g;h;i;j;k\r\n";
  EXPECT_EQ(converter::testing::read_file(dir.path() / "Zusammenfassung_511023_20231101.txt"),
            devices_summary);
}

// Deep trees are read whole: beyond the 260 characters of a legacy Windows path, with very few
// descriptors (closed directories are opened again), and deep enough that a cost growing with the
// depth squared, per file or per directory, runs past the time allowed.
struct DeepTree {
  const char* what;
  int depth;
  int file_every;         // a file at every this many levels, and at the deepest
  const char* component;  // the name of each directory, with its depth appended when it ends in '_'
  // Without a value no limit is set; a case that has one runs only natively.
  std::optional<unsigned long> open_files_limit;
  unsigned timeout_seconds;
};

TEST(Reading, DeepTreesAreReadWhole) {
  const DeepTree cases[] = {
      {"beyond the legacy path limit", 30, 5, "ordner_", std::nullopt, 120},
      {"a file at every level, 14 descriptors", 30, 1, "d", 14, 120},
      {"1200 levels, 64 descriptors", 1200, 600, "d", 64, 120},
      {"400 levels, a file at every level", 400, 1, "d", std::nullopt, 60},
  };
  for (const DeepTree& tree : cases) {
    SCOPED_TRACE(tree.what);
    if (tree.open_files_limit && !runs_natively()) continue;  // resource limits are POSIX
    TempDir dir;
    fs::path relative;
    std::multiset<std::string> expected;
    for (int depth = 1; depth <= tree.depth; ++depth) {
      std::string component = tree.component;
      // Adding 100000 keeps the number at six digits, so each component has 13 characters and 30
      // levels give 30 * 13 + 29 = 419.
      if (component.ends_with('_')) component += std::to_string(100000 + depth);
      relative /= component;
      // Level 1 gets a file as well. With 1200 levels and a file every 600, files lie at 1, 600
      // and 1200.
      if (depth % tree.file_every == 0 || depth == 1 || depth == tree.depth) {
        std::string name = "level" + std::to_string(depth) + ".txt";
        dir.write(relative / name, k_line_a);
        expected.insert(name);
      }
    }
    // Wrapped in std::string to compare the text; two const char* would compare addresses.
    if (tree.component == std::string("ordner_")) {
      ASSERT_GT((dir.path() / relative).string().size(), 400u);
    }
    RunResult run = run_program(dir.path(), {.open_files_limit = tree.open_files_limit,
                                             .timeout_seconds = tree.timeout_seconds});
    // Checked before the records, so that a timeout is reported as such and not as missing files.
    ASSERT_EQ(run.signal, 0) << "killed after " << tree.timeout_seconds << " s";
    auto files = read_records_of(run);
    EXPECT_EQ(names_of(files), expected);
    for (const auto& file : files) {
      EXPECT_EQ(file.records, Lines{"    Found 1 entries"}) << file.name;
    }
    EXPECT_EQ(
        converter::testing::read_file(dir.path() / "Zusammenfassung_048274_12345678.txt").size(),
        expected.size() * (k_line_a.size() + 1));
  }
}

}  // namespace
}  // namespace converter::e2e
