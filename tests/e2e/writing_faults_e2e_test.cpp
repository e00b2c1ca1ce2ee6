// The writing side under faults at its seams, seen from outside: few descriptors or most of them
// inherited, a link planted while a batch is flushed, a kill between the link that names a summary
// and the removal of its pending name, and a failed open, write or flush at each moment of a run.
// Every run is checked against a model of the job built from what the run reports it read.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "e2e/e2e.h"

namespace converter::e2e {
namespace {

std::string data_line(int group, int i, const std::string& tail) {
  char key[16];
  std::snprintf(key, sizeof key, "%06d", group);
  return std::string(key) + ";Firma;Strasse " + std::to_string(i) + ";Lohn;" + std::to_string(i) +
         ";A;20231201;Brutto;" + tail + ";EUR;;;x";
}

std::string summary_name(int group) {
  char key[16];
  std::snprintf(key, sizeof key, "%06d", group);
  return "Zusammenfassung_" + std::string(key) + "_20231201.txt";
}

// The lines of a source file, grouped as the job groups them: summary name, then that group's lines
// with CR LF, in order.
using Grouped = std::map<std::string, std::string>;

Grouped grouped(const std::string& text) {
  Grouped groups;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start, end - start);
    const std::size_t first = line.find(';');
    std::size_t seventh = first;
    for (int field = 1; field < 6; ++field) seventh = line.find(';', seventh + 1);
    const std::size_t after = line.find(';', seventh + 1);
    std::string name = "Zusammenfassung_" + std::string(line.substr(0, first)) + "_" +
                       std::string(line.substr(seventh + 1, after - seventh - 1)) + ".txt";
    std::string& out = groups[name];
    out.append(line);
    out += "\r\n";
    start = end + 1;
  }
  return groups;
}

// A tree with every route a summary's bytes take: 20 small groups, then 11 large ones (more than
// 8 MB in all, so that they are written out while the files are read), then 40 small ones, spread
// over 8 files, and a ninth that gives the large groups one more line after their write-out.
// Summaries that exist already: a plain file (replaced), a file with a second name and a link
// (both written in place). Made once; each run gets a copy.
class Corpus {
 public:
  Corpus() {
    constexpr int k_files = 8;
    const std::string padding(60, 'p');
    for (int f = 0; f < k_files; ++f) {
      std::string text;
      for (int g = 0; g < 20; ++g) text += data_line(g, f, "klein") + "\n";
      for (int g = 20; g < 31; ++g) {
        for (int i = 0; i < 1000; ++i) text += data_line(g, f * 10000 + i, padding) + "\n";
      }
      for (int g = 31; g < 71; ++g) text += data_line(g, f, "klein") + "\n";
      add("teil" + std::to_string(f) + ".txt", text);
    }
    std::string late;
    for (int g = 20; g < 31; ++g) late += data_line(g, 99999, "spaet") + "\n";
    add("zz_nachtrag.txt", late);
  }

  // A fresh copy in `dir`, with the summaries that exist already.
  void copy_to(const fs::path& dir) const {
    fs::copy(m_sources.path(), dir / "daten", fs::copy_options::recursive);
    std::ofstream(dir / summary_name(0), std::ios::binary) << "old\r\n";
    std::ofstream(dir / summary_name(25), std::ios::binary) << "old\r\n";
    std::ofstream(dir / "zweiter_name.dat", std::ios::binary) << "old\r\n";
    fs::create_hard_link(dir / "zweiter_name.dat", dir / summary_name(3));
    std::ofstream(dir / "ziel.dat", std::ios::binary) << "old\r\n";
    fs::create_symlink("ziel.dat", dir / summary_name(50));
  }

  // The summaries the job makes of the files a run reports it took ("Found N entries"), in the
  // order it read them.
  std::map<std::string, std::string> model(const std::vector<std::string>& log) const {
    std::map<std::string, std::string> expected;
    for (const FileRecords& file : reading_records(log)) {
      auto groups = m_files.find(file.name);
      if (groups == m_files.end()) continue;
      bool found = false;
      for (const std::string& record : file.records)
        found = found || record.starts_with("    Found ");
      if (!found) continue;
      for (const auto& [name, lines] : groups->second) expected[name] += lines;
    }
    return expected;
  }

 private:
  void add(const std::string& name, const std::string& text) {
    m_sources.write(name, text);
    m_files.emplace(name, grouped(text));
  }

  TempDir m_sources;
  std::map<std::string, Grouped> m_files;
};

const Corpus& corpus() {
  static const Corpus made;
  return made;
}

// What each summary name holds, links followed.
std::map<std::string, std::string> summaries(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Zusammenfassung_")) found[name] = read_file(entry.path());
  }
  return found;
}

// For each summary name, the entry count of its "Wrote" record, if it has one.
std::map<std::string, std::string> wrote_records(const std::vector<std::string>& log) {
  std::map<std::string, std::string> wrote;
  std::string current;
  for (const std::string& record : log) {
    if (record.starts_with("Writing to file ")) current = record.substr(16);
    if (record.starts_with("    Wrote ") && !current.empty()) wrote[current] = record;
  }
  return wrote;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The run against the model: a name it reports written holds the whole new content, and its count
// is right; every other name holds what it held, or (where it is written in place) whole lines of
// the new content; a run that ends with status 0 wrote every name and left no pending file.
void expect_as_the_model(const fs::path& dir, const std::map<std::string, std::string>& before,
                         const RunResult& result, const std::string& trace) {
  SCOPED_TRACE(trace);
  ASSERT_TRUE(result.exit_code == 0 || result.exit_code == 1)
      << "exit status " << result.exit_code << ", signal " << result.signal << ": " << result.err;
  if (result.exit_code == 1) {
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
  }
  const std::vector<std::string> log = messages(result.out);
  const std::map<std::string, std::string> expected = corpus().model(log);
  const std::map<std::string, std::string> wrote = wrote_records(log);
  const std::map<std::string, std::string> now = summaries(dir);
  for (const auto& [name, content] : expected) {
    auto found = now.find(name);
    const std::string held = found == now.end() ? std::string("(absent)") : found->second;
    if (wrote.contains(name)) {
      EXPECT_EQ(held, content) << name << " is reported written";
      EXPECT_EQ(wrote.at(name), "    Wrote " + std::to_string(line_count(content)) + " entries");
      continue;
    }
    EXPECT_NE(result.exit_code, 0) << name << " was not written in a run that succeeded";
    auto old = before.find(name);
    const std::string old_content = old == before.end() ? std::string("(absent)") : old->second;
    const bool whole_lines_of_new =
        content.starts_with(held) && (held.empty() || held.back() == '\n');
    EXPECT_TRUE(held == old_content || whole_lines_of_new)
        << name << " holds neither its old content nor whole lines of the new: " << held.size()
        << " bytes";
  }
  if (result.exit_code == 0) {
    EXPECT_EQ(pending_files(dir), std::vector<std::string>{});
  }
}

// With most descriptors inherited from the parent, or with a low limit, no group is lost: every
// summary the run reports written is whole, or the run says that a group failed; and with a few
// descriptors free, the run reads every source and completes.
TEST(WritingFaults, FewOrInheritedDescriptorsLoseNoEntries) {
  if (!runs_natively()) GTEST_SKIP() << "resource limits are POSIX";
  // From nothing inherited to nearly everything: every count where the groups written out while
  // reading, a batch and the descriptors the reading needs meet.
  auto counts = [](unsigned most) {
    std::vector<unsigned> free = {most, 120};
    for (unsigned n = 60; n >= 4; n -= n > 20 ? 2 : 1) free.push_back(n);
    return free;
  };
  const std::vector<std::pair<unsigned long, std::vector<unsigned>>> sweeps = {
      {300, counts(297)},
      {64, counts(61)},
  };
  for (const auto& [limit, left_free] : sweeps) {
    for (unsigned free : left_free) {
      if (free > limit - 3) continue;
      TempDir dir;
      corpus().copy_to(dir.path());
      const auto before = summaries(dir.path());
      RunResult result =
          run_program(dir.path(), {.open_files_limit = limit, .descriptors_left_free = free});
      expect_as_the_model(dir.path(), before, result,
                          "limit " + std::to_string(limit) + ", " + std::to_string(free) + " free");
      // A few free are enough to read every source and write every summary, a file at a time:
      // the run's own files never take what a source needs.
      if (free >= 6) {
        EXPECT_EQ(result.exit_code, 0) << free << " free: " << result.err;
        EXPECT_EQ(result.out.find("Too many open files"), std::string::npos)
            << free << " free: a source was skipped for want of descriptors";
      }
    }
  }
}

// Eight descriptors or fewer, existing summaries: the run completes, one file at a time. Seven
// leave two for the writing phase once the log and the working directory are open: the file at the
// name and the new file beside it.
TEST(WritingFaults, EightDescriptorsAreEnoughForExistingSummaries) {
  if (!runs_natively()) GTEST_SKIP() << "resource limits are POSIX";
  TempDir dir;
  for (int g = 0; g < 12; ++g) {
    dir.write("quelle/f" + std::to_string(g) + ".txt", data_line(g, 1, "a") + "\n");
  }
  ASSERT_EQ(run_program(dir.path()).exit_code, 0);
  const auto first = summaries(dir.path());
  ASSERT_EQ(first.size(), 12u);
  for (unsigned long limit : {7ul, 8ul, 9ul, 12ul}) {
    RunResult result = run_program(dir.path(), {.open_files_limit = limit});
    EXPECT_EQ(result.exit_code, 0) << limit << " descriptors: " << result.err;
    EXPECT_EQ(summaries(dir.path()), first) << limit << " descriptors";
  }
}

// Waits until `pid` has stopped itself, for at most `patience`.
bool wait_until_stopped(pid_t pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, command, state;
    stat >> pid_text >> command >> state;
    if (state == "T") return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A link to a file outside the working directory, planted at a summary name that the directory
// did not list, in the moment after the first batch was flushed and before it is named: the link
// is replaced by the summary, and the file it led to keeps its content.
TEST(WritingFaults, ALinkPlantedWhileTheBatchIsFlushedIsReplaced) {
  if (!runs_natively()) GTEST_SKIP() << "the fault shim is POSIX";
  TempDir dir;
  TempDir outside;
  const fs::path precious = outside.write("wertvoll.txt", "precious\n");
  dir.write("a/daten.txt", data_line(1, 1, "a") + "\n" + data_line(2, 1, "b") + "\n");
  bool planted = false;
  RunOptions options;
  options.environment =
      fault_shim({{"FAULT_CALL", "flush"}, {"FAULT_K", "1"}, {"FAULT_ACTION", "stop"}});
  options.while_output_unread = [&](pid_t pid, int) {
    if (!wait_until_stopped(pid, 20s)) return;
    fs::create_symlink(precious, dir.path() / summary_name(2));
    planted = true;
    ::kill(pid, SIGCONT);
  };
  RunResult result = run_program(dir.path(), options);
  ASSERT_TRUE(planted);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read_file(precious), "precious\n");
  EXPECT_FALSE(fs::is_symlink(dir.path() / summary_name(2)));
  EXPECT_EQ(read_file(dir.path() / summary_name(2)), data_line(2, 1, "b") + "\r\n");
}

// Where a rename that must not replace is refused, a new summary is named by a second link and then
// its pending name is removed. A kill between the two leaves the pending name; the next run
// removes it, and the summary has one name again.
TEST(WritingFaults, ASecondNameLeftByAKillIsRemovedByTheNextRun) {
  if (!runs_natively()) GTEST_SKIP() << "the fault shim is POSIX";
  TempDir dir;
  dir.write("a/daten.txt", data_line(1, 1, "a") + "\n");
  RunOptions options;
  options.environment = fault_shim({{"FAULT_NO_TMPFILE", "1"},
                                    {"FAULT_NO_RENAME_NOREPLACE", "1"},
                                    {"FAULT_CALL", "link"},
                                    {"FAULT_K", "1"},
                                    {"FAULT_ACTION", "kill"}});
  RunResult killed = run_program(dir.path(), options);
  ASSERT_EQ(killed.signal, SIGKILL);
  const fs::path summary = dir.path() / summary_name(1);
  ASSERT_EQ(fs::hard_link_count(summary), 2u) << "killed between the link and the unlink";
  ASSERT_EQ(pending_files(dir.path()).size(), 1u);

  RunResult again = run_program(dir.path());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(pending_files(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(fs::hard_link_count(summary), 1u);
  EXPECT_EQ(read_file(summary), data_line(1, 1, "a") + "\r\n");
}

// SIGINT while the summaries are named, where pending files have names (no unnamed files on the
// file system): the run stops at the next name, removes every pending file, keeps the names given
// (whole) and ends by the signal. Stopped after the batch's flush, before any name; and after the
// second name.
TEST(WritingFaults, AnInterruptedRunLeavesNoPendingFileAndOnlyWholeSummaries) {
  if (!runs_natively()) GTEST_SKIP() << "the fault shim is POSIX";
  struct Case {
    const char* call;
    int k;
    int groups;
    std::size_t named;  // summaries given their names before the interruption
  };
  const Case cases[] = {
      {"flush", 1, 6, 0},
      {"rename", 2, 6, 2},
      // While the first batch is being written: it ends there, and no more of its files are made.
      // (Few enough groups that the records before fit the unread pipe.)
      {"open", 2, 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.k));
    TempDir dir;
    TempDir report;
    std::string text;
    for (int g = 0; g < c.groups; ++g) text += data_line(g, 1, "a") + "\n";
    dir.write("a/daten.txt", text);
    bool interrupted = false;
    RunOptions options;
    options.environment = fault_shim({{"FAULT_NO_TMPFILE", "1"},
                                      {"FAULT_CALL", c.call},
                                      {"FAULT_K", std::to_string(c.k)},
                                      {"FAULT_ACTION", "stop"},
                                      {"FAULT_REPORT", (report.path() / "calls").string()}});
    options.while_output_unread = [&](pid_t pid, int) {
      if (!wait_until_stopped(pid, 20s)) return;
      EXPECT_FALSE(pending_files(dir.path()).empty()) << "the pending files have names";
      // To the main thread, which gives the names: it meets the signal as soon as it goes on,
      // before its next name, where another thread might take it only later.
      ::syscall(SYS_tgkill, pid, pid, SIGINT);
      ::kill(pid, SIGCONT);
      interrupted = true;
    };
    RunResult result = run_program(dir.path(), options);
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(result.signal, SIGINT) << result.err;
    EXPECT_EQ(pending_files(dir.path()), std::vector<std::string>{});
    const auto now = summaries(dir.path());
    EXPECT_EQ(now.size(), c.named);
    for (const auto& [name, content] : now) {
      const int group = std::stoi(name.substr(16, 6));
      EXPECT_EQ(content, data_line(group, 1, "a") + "\r\n") << name;
    }
    // The stop is seen at once, not after the rest of the batch: each of the (up to four)
    // threads that write the batch's files ends with the file it is at. Not under the thread
    // sanitizer, which runs a signal's handler only once the thread is back from a wait it does
    // not see (a future's), here when the batch is written.
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LE(read_file(report.path() / "calls").size(), 8u);
#endif
  }
}

// A run started with SIGINT ignored (a job a shell put in the background) is not the one a
// Ctrl+C is meant for: it goes on to the end.
TEST(WritingFaults, AnIgnoredInterruptionIsLeftIgnored) {
  if (!runs_natively()) GTEST_SKIP() << "the fault shim is POSIX";
  TempDir dir;
  std::string text;
  for (int g = 0; g < 6; ++g) text += data_line(g, 1, "a") + "\n";
  dir.write("a/daten.txt", text);
  RunOptions options;
  options.environment =
      fault_shim({{"FAULT_CALL", "flush"}, {"FAULT_K", "1"}, {"FAULT_ACTION", "stop"}});
  options.ignored_signals = {SIGINT};
  options.while_output_unread = [&](pid_t pid, int) {
    if (!wait_until_stopped(pid, 20s)) return;
    ::kill(pid, SIGINT);
    ::kill(pid, SIGCONT);
  };
  RunResult result = run_program(dir.path(), options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(summaries(dir.path()).size(), 6u);
}

// One call fails at each moment of a run that has every route: groups written out while reading
// and given more lines after, stored groups, new names, replaced names and names written in
// place. Whatever fails, every name is whole or old, "Wrote" is logged only for whole files, and
// the run fails exactly when a group did.
TEST(WritingFaults, AFailedCallAtAnyMomentLeavesEveryNameWholeOrOld) {
  if (!runs_natively()) GTEST_SKIP() << "the fault shim is POSIX";
  // Each call is failed at every one of its moments up to `every_up_to`, then at every
  // `stride`-th, until the run has no such moment left. Out of descriptors at each open: the
  // moment a batch meets it decides what the batch holds.
  struct Fault {
    std::string call;
    std::string error;
    int every_up_to;
    int stride;
  };
  const std::vector<Fault> faults = {
      {"open", "EMFILE", 1000, 1}, {"open", "ENOSPC", 16, 13}, {"write", "ENOSPC", 40, 5},
      {"write", "EIO", 16, 23},    {"flush", "EIO", 1000, 1},  {"rename", "EIO", 16, 13},
  };
  for (const Fault& fault : faults) {
    for (int k = 1; k < 5000; k += k < fault.every_up_to ? 1 : fault.stride) {
      TempDir dir;
      TempDir report;
      corpus().copy_to(dir.path());
      const auto before = summaries(dir.path());
      const fs::path fired = report.path() / "fired";
      RunOptions options;
      options.environment = fault_shim({{"FAULT_CALL", fault.call},
                                        {"FAULT_K", std::to_string(k)},
                                        {"FAULT_ACTION", fault.error},
                                        {"FAULT_REPORT", fired.string()}});
      RunResult result = run_program(dir.path(), options);
      const std::string trace = fault.call + " " + std::to_string(k) + " fails with " + fault.error;
      expect_as_the_model(dir.path(), before, result, trace);
      if (!fs::exists(fired)) {
        EXPECT_EQ(result.exit_code, 0) << trace << ": " << result.err;
        break;
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace converter::e2e
