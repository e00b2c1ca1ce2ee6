// What a power cut after a run can leave, seen from the system calls the program makes: every
// summary name is given to a file only after that file was flushed to stable storage, and the
// directory is flushed after the last name. (A real power cut cannot be had here; the order of the
// calls is what decides what one would leave.)

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "e2e/e2e.h"

namespace converter::e2e {
namespace {

// One system call from strace's output, with the lines where it began and ended.
struct Call {
  std::string name;
  std::string args;
  long result = -1;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The end of a call's line: "args) = result", strace padding the space before " = ".
long result_of(const std::string& tail) {
  const std::size_t equals = tail.rfind(" = ");
  return equals == std::string::npos ? -1 : std::strtol(tail.c_str() + equals + 3, nullptr, 10);
}

std::string args_of(const std::string& tail) {
  std::string args = tail.substr(0, tail.rfind(" = "));
  args.erase(args.find_last_not_of(' ') + 1);
  if (args.ends_with(')')) args.pop_back();
  return args;
}

// strace -f output: "PID name(args) = result", or a call cut in two by another thread's,
// "PID name(args <unfinished ...>" and later "PID <... name resumed>args) = result".
std::vector<Call> parse_trace(const std::string& text) {
  std::vector<Call> calls;
  std::map<std::string, Call> unfinished;  // by thread
  std::istringstream lines(text);
  std::string line;
  for (std::size_t index = 0; std::getline(lines, line); ++index) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string thread = line.substr(0, space);
    std::string rest = line.substr(line.find_first_not_of(' ', space));
    if (rest.starts_with("<... ")) {
      auto open = unfinished.find(thread);
      const std::size_t resumed = rest.find(" resumed>");
      if (open == unfinished.end() || resumed == std::string::npos) continue;
      Call call = std::move(open->second);
      unfinished.erase(open);
      const std::string tail = rest.substr(resumed + 9);
      call.args += args_of(tail);
      call.result = result_of(tail);
      call.end = index;
      calls.push_back(std::move(call));
      continue;
    }
    const std::size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    Call call{rest.substr(0, paren), "", -1, index, index};
    const std::string tail = rest.substr(paren + 1);
    constexpr std::string_view k_unfinished = " <unfinished ...>";
    if (tail.ends_with(k_unfinished)) {
      call.args = tail.substr(0, tail.size() - k_unfinished.size());
      unfinished[thread] = std::move(call);
      continue;
    }
    call.args = args_of(tail);
    call.result = result_of(tail);
    calls.push_back(std::move(call));
  }
  return calls;
}

// The quoted texts of a call's arguments, in order.
std::vector<std::string> quoted(const std::string& args) {
  std::vector<std::string> found;
  for (std::size_t at = args.find('"'); at != std::string::npos;) {
    const std::size_t close = args.find('"', at + 1);
    if (close == std::string::npos) break;
    found.push_back(args.substr(at + 1, close - at - 1));
    at = args.find('"', close + 1);
  }
  return found;
}

int first_number(const std::string& args) {
  return static_cast<int>(std::strtol(args.c_str(), nullptr, 10));
}

// What the order of the calls shows, or the first place where it is wrong.
struct Findings {
  std::vector<std::string> faults;
  std::size_t names_given = 0;
  std::size_t batch_flushes = 0;
};

Findings check_order(const std::vector<Call>& calls) {
  // Each call takes effect where it matters most against the rule: a flush or an open when it has
  // returned, a name given as soon as it is asked for.
  struct Event {
    std::size_t at;
    const Call* call;
  };
  std::vector<Event> events;
  for (const Call& call : calls) {
    const bool gives_name = call.name == "linkat" || call.name.starts_with("rename");
    events.push_back({gives_name ? call.begin : call.end, &call});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });

  enum class Kind { unnamed, directory, other };
  struct Open {
    Kind kind;
    bool flushed = false;
  };
  std::map<int, Open> open;
  std::map<std::string, int> pending_files;   // named pending files, by name: their descriptors
  std::map<std::string, bool> pending_names;  // linked from an unnamed file: flushed then
  auto flushed = [&](const std::string& source) {
    if (source.starts_with("/proc/self/fd/")) {
      auto file = open.find(std::atoi(source.c_str() + source.rfind('/') + 1));
      return file != open.end() && file->second.flushed;
    }
    if (auto linked = pending_names.find(source); linked != pending_names.end()) {
      return linked->second;
    }
    auto named = pending_files.find(source);
    if (named == pending_files.end()) return false;
    auto file = open.find(named->second);
    return file != open.end() && file->second.flushed;
  };
  std::size_t last_name = 0;
  std::optional<std::size_t> directory_flush;
  Findings findings;
  for (const auto& [at, call] : events) {
    const std::vector<std::string> texts = quoted(call->args);
    if (call->name == "openat" && call->result >= 0) {
      const bool here = texts.size() == 1 && texts[0] == ".";
      Kind kind = Kind::other;
      if (here && call->args.find("O_TMPFILE") != std::string::npos) kind = Kind::unnamed;
      if (here && call->args.find("O_DIRECTORY") != std::string::npos) kind = Kind::directory;
      open[static_cast<int>(call->result)] = {kind};
      if (texts.size() == 1 && texts[0].starts_with("Zusammenfassung.")) {
        pending_files[texts[0]] = static_cast<int>(call->result);
      }
    } else if (call->name == "close") {
      open.erase(first_number(call->args));
    } else if (call->name == "syncfs" && call->result == 0) {
      ++findings.batch_flushes;
      for (auto& [fd, file] : open) file.flushed = true;
    } else if ((call->name == "fsync" || call->name == "fdatasync") && call->result == 0) {
      auto file = open.find(first_number(call->args));
      if (file == open.end()) continue;
      file->second.flushed = true;
      if (file->second.kind == Kind::directory) directory_flush = at;
    } else if ((call->name.starts_with("link") || call->name.starts_with("rename")) &&
               texts.size() == 2 && call->result == 0) {
      // linkat(fd, "", ..., AT_EMPTY_PATH) names the file open as fd itself.
      const bool ready = texts[0].empty()
                             ? flushed("/proc/self/fd/" + std::to_string(first_number(call->args)))
                             : flushed(texts[0]);
      if (!texts[1].starts_with("Zusammenfassung_")) {
        pending_names[texts[1]] = ready;  // a name beside, taken by a rename later
        continue;
      }
      if (!ready) findings.faults.push_back(texts[1] + " given before its file was flushed");
      ++findings.names_given;
      last_name = at;
    }
  }
  if (!directory_flush || *directory_flush < last_name) {
    findings.faults.push_back("the directory was not flushed after the last name was given");
  }
  return findings;
}

// On a local disk one flush makes a whole batch durable; on a FUSE file system, which that flush
// does not reach, each file is flushed on its own.
TEST(Durability, EveryNameIsGivenToAFlushedFileAndTheDirectoryIsFlushedLast) {
  if (!runs_natively()) GTEST_SKIP() << "the system calls of a program under Wine are Wine's";
  if (!have_command("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const fs::path exfat_at = dir.path() / "exfat";
  CaseBlindFileSystem exfat(exfat_at);
  struct Place {
    const char* what;
    fs::path path;
    bool one_flush_per_batch;
  };
  std::vector<Place> places = {{"local disk", dir.path() / "local", true}};
  if (exfat.mounted()) places.push_back({"exFAT through FUSE", exfat_at, false});
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    fs::create_directories(place.path);
    std::map<std::string, std::string> expected;
    for (int g = 0; g < 6; ++g) {
      const std::string key = "K" + std::to_string(g);
      const std::string line = key + ";a;b;c;d;e;12345678;f;g;h;i;j;" + std::string(100, 'x');
      // One group large enough to be written ahead on the second thread.
      const int lines = g == 2 ? 1000 : 3;
      std::string text;
      for (int i = 0; i < lines; ++i) text += line + "\n";
      std::ofstream(place.path / (key + ".txt"), std::ios::binary) << text;
      expected["Zusammenfassung_" + key + "_12345678.txt"] = as_summary(text);
    }
    const std::string trace = (dir.path() / "trace.out").string();
    RunOptions options;
    options.under = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     trace,
                     "-e",
                     "trace=openat,close,syncfs,fsync,fdatasync,link,linkat,rename,renameat,"
                     "renameat2"};
    // Named by the file's descriptor, and through /proc where that is refused (a process
    // without the privilege).
    for (const bool by_descriptor : {true, false}) {
      SCOPED_TRACE(by_descriptor ? "named by descriptor" : "named through /proc");
      options.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // no leak check when traced
      if (!by_descriptor) {
        options.environment = fault_shim({{"FAULT_NO_EMPTY_PATH", "1"}});
        options.environment.back().second += ":detect_leaks=0";
      }
      for (const char* run : {"new summaries", "replacing them"}) {
        SCOPED_TRACE(run);
        RunResult result = run_program(place.path, options);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        for (const auto& [name, content] : expected) {
          EXPECT_EQ(read_file(place.path / name), content);
        }
        Findings findings = check_order(parse_trace(read_file(trace)));
        EXPECT_EQ(findings.faults, std::vector<std::string>{});
        EXPECT_EQ(findings.names_given, expected.size());
        EXPECT_EQ(findings.batch_flushes, place.one_flush_per_batch ? 1u : 0u);
      }
    }
  }
}

}  // namespace
}  // namespace converter::e2e
