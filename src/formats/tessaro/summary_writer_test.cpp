#include "formats/tessaro/summary_writer.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "formats/tessaro/write_ahead.h"
#include "formats/tessaro/writing_phase.h"
#include "temp_dir.h"

namespace converter::formats::tessaro {
namespace {

using converter::testing::read_file;
using converter::testing::TempDir;
namespace fs = std::filesystem;

const std::string k_name = "Zusammenfassung_A1_12345678.txt";
const std::string k_line = "A1;a;b;c;d;e;12345678;f;g;h;i;j;k";

TEST(PendingFileName, ShortFixedAndRecognised) {
  EXPECT_EQ(pending_file_name(0x0123456789abcdefULL),
            "Zusammenfassung.0123456789abcdef.tessaro-tmp");
  EXPECT_EQ(pending_file_name(0).size(), pending_file_name(~0ULL).size());
  EXPECT_TRUE(is_pending_file_name(pending_file_name(42)));
  for (std::string_view other :
       {"Zusammenfassung.0123456789ABCDEF.tessaro-tmp",
        "Zusammenfassung.0123456789abcde.tessaro-tmp", "Zusammenfassung_Notizen.tessaro-tmp",
        "Zusammenfassung_A1_12345678.txt.tessaro-tmp",
        "zusammenfassung.0123456789abcdef.tessaro-tmp", "Zusammenfassung.0123456789abcdef.txt"}) {
    EXPECT_FALSE(is_pending_file_name(other)) << other;
  }
}

// Joins the parts with +=: MinGW's GCC 12 takes `"x" + std::to_string(i)` for an overlapping copy.
template <typename... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  ((out += parts), ...);
  return out;
}

using Identity = platform::FileIdentity;
using Identities = std::unordered_set<Identity, platform::FileIdentityHash>;

// The identity of the file `name` in `directory`; none for a link or a name that holds nothing.
std::optional<Identity> identity_at(const platform::Directory& directory, const std::string& name) {
  auto file = directory.open_file(platform::path_from_utf8(name).native());
  if (!file) return std::nullopt;
  auto id = platform::identity(*file);
  if (!id) return std::nullopt;
  return *id;
}

// The summary names in `directory`, with the file each holds (links left out).
std::map<std::string, Identity> summaries_in(const fs::path& directory) {
  std::map<std::string, Identity> found;
  auto opened = platform::Directory::open(directory);
  if (!opened) return found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("Zusammenfassung_")) continue;
    if (auto id = identity_at(*opened, name)) found.emplace(name, *id);
  }
  return found;
}

// Makes nothing durable, and records what it was asked to make durable, when, and what names the
// output directory held at that moment.
class RecordingDurability final : public platform::Durability {
 public:
  enum class Kind { batch, file, names };
  struct Event {
    Kind kind;
    Identities files;                       // what was to be made durable
    std::map<std::string, Identity> names;  // the summary names at that moment
  };

  explicit RecordingDurability(fs::path directory) : m_directory(std::move(directory)) {}

  std::optional<io::Error> complete_batch(std::span<platform::File* const> files) override {
    Event event{Kind::batch, {}, summaries_in(m_directory)};
    for (platform::File* file : files) event.files.insert(fd_identity(*file));
    events.push_back(std::move(event));
    if (fail_batches) return io::Error::custom(io::ErrorKind::Uncategorized, "the batch failed");
    return std::nullopt;
  }

  std::optional<io::Error> flush_file(platform::File& file) override {
    events.push_back({Kind::file, {fd_identity(file)}, summaries_in(m_directory)});
    if (fail_files-- == 0)
      return io::Error::custom(io::ErrorKind::Uncategorized, "the flush failed");
    if (after_flush) after_flush(file);
    return std::nullopt;
  }

  std::optional<io::Error> flush_names(const platform::Directory&,
                                       const platform::PendingFile::NameSource&) override {
    events.push_back({Kind::names, {}, summaries_in(m_directory)});
    return std::nullopt;
  }

  std::size_t count(Kind kind) const {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                  [&](const Event& e) { return e.kind == kind; }));
  }

  std::vector<Event> events;
  bool fail_batches = false;
  int fail_files = -1;  // the flush_file call (counted from 0) that fails; none when negative
  std::function<void(platform::File&)> after_flush;  // what happens to a file once it is flushed

 private:
  static Identity fd_identity(const platform::File& file) {
    auto id = platform::identity(file);
    EXPECT_TRUE(id);
    return id ? *id : Identity{};
  }

  fs::path m_directory;
};

// Each test has a fresh output directory of its own.
class SummaryWriterTest : public ::testing::Test {
 protected:
  const EntryList& group_with(int lines) {
    EntryList& list = collector.list_for("A1", "12345678");
    for (int i = 0; i < lines; ++i) list.append(k_line);
    return list;
  }

  // The output directory, as the writer is given it: a new one for each writer, whose listing
  // it uses up.
  Expected<platform::Directory, io::Error> output() const {
    return platform::Directory::open(dir.path());
  }

  fs::path at(const std::string& name) const { return dir.path() / name; }
  void write_here(const std::string& name, std::string_view content) const {
    std::ofstream(at(name), std::ios::binary) << content;
  }
  std::string read_here(const std::string& name) const { return read_file(at(name)); }

  std::set<std::string> names_here() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir;
  Collector collector;
  SourceRegistry sources;
  RecordingDurability durability{dir.path()};
  platform::DescriptorBudget budget{1000};
};

std::string summary_of(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += k_line;
    out += "\r\n";
  }
  return out;
}

#ifndef _WIN32
// The name is absent when the directory is listed, and something appears there before the group's
// turn or while the file is written: a link is replaced, never followed, and the rest goes through
// the same checks as a name that was there from the start.
TEST_F(SummaryWriterTest, ANameThatAppearsMeanwhileIsCheckedLikeAnyOther) {
  const std::string source_text = k_line + "\n";
  auto source = dir.write("sub/data.txt", source_text);
  int fd = ::open(source.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  sources.note({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
               "./sub/data.txt");
  const EntryList& entries = group_with(3);
  TempDir outside;
  const fs::path outside_file = outside.write("precious.txt", "precious\n");

  struct Case {
    const char* what;
    std::function<void()> appear;
    std::string error;  // empty: written
  };
  const Case cases[] = {
      // A link made meanwhile is never followed: the name gets the summary in the link's place.
      {"a link to a source", [&] { fs::create_symlink("sub/data.txt", at(k_name)); }, ""},
      {"a link to a file outside", [&] { fs::create_symlink(outside_file, at(k_name)); }, ""},
      {"a second name of a source", [&] { fs::create_hard_link(source, at(k_name)); },
       "the file is the source file ./sub/data.txt read in this run; writing it would replace "
       "that source"},
      {"a directory", [&] { fs::create_directory(at(k_name)); }, "Is a directory (os error 21)"},
      {"another run's summary", [&] { write_here(k_name, "A1;old\r\n"); }, ""},
  };
  for (const bool before_turn : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (before_turn ? ", before the turn" : ", before the commit"));
      fs::remove_all(at(k_name));
      auto out = output();
      ASSERT_TRUE(out);
      SummaryWriter writer(*out, sources, durability);
      bool appeared = false;
      if (before_turn) {
        c.appear();
        appeared = true;
      }
      writer.set_before_commit([&](const std::string& name) {
        EXPECT_EQ(name, k_name);
        if (!std::exchange(appeared, true)) c.appear();  // once: the name is looked at again
      });
      auto error = writer.write(k_name, entries);
      EXPECT_EQ(read_file(source), source_text);
      EXPECT_EQ(read_file(outside_file), "precious\n");
      if (c.error.empty()) {
        EXPECT_FALSE(error) << error->message();
        EXPECT_EQ(read_here(k_name), summary_of(3));
        EXPECT_FALSE(fs::is_symlink(at(k_name)));
      } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), c.error);
      }
      EXPECT_EQ(names_here(), (std::set<std::string>{"sub", k_name})) << "nothing left beside";
    }
  }
}

#endif

// An identity that a source had, met again at a summary name with one name while the source's path
// holds another file or nothing: the system numbered the file alike once the source was gone (a
// sync client took it away, say). It is no source, and is replaced; a source still at its path
// is refused.
TEST_F(SummaryWriterTest, AnIdentityGivenAgainAfterTheSourceWentIsNoSource) {
  struct Case {
    const char* what;
    std::function<fs::path()> source_path;
    bool refused;
  };
  const Case cases[] = {
      {"the source is gone", [&] { return dir.path() / "gone.txt"; }, false},
      {"another file at the source's path", [&] { return dir.write("other.txt", "other\n"); },
       false},
      {"the source at its path", [&] { return at(k_name); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_here(k_name, "old\r\n");
    auto out = output();
    ASSERT_TRUE(out);
    std::optional<Identity> id = identity_at(*out, k_name);
    ASSERT_TRUE(id);
    SourceRegistry registry;
    registry.note(*id, c.source_path());
    SummaryWriter writer(*out, registry, durability);
    Collector one;
    EntryList& entries = one.list_for("A1", "12345678");
    entries.append(k_line);
    auto error = writer.write(k_name, entries);
    EXPECT_EQ(error.has_value(), c.refused);
    EXPECT_EQ(read_here(k_name), c.refused ? "old\r\n" : summary_of(1));
  }
}

// A group whose entries were written out while reading comes with the file that holds them, or
// it fails: it is never written from what memory still holds.
TEST_F(SummaryWriterTest, AGroupWrittenOutWithoutItsFileFails) {
  write_here(k_name, "old\r\n");
  EntryList& entries = collector.list_for("A1", "12345678");
  entries.append(k_line);
  entries.give_back_stored();  // as after a write-out whose file is not handed over
  entries.append(k_line);
  auto out = output();
  ASSERT_TRUE(out);
  SummaryWriter writer(*out, sources, durability);
  auto error = writer.write(k_name, entries);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), io::ErrorKind::InvalidData);
  EXPECT_EQ(read_here(k_name), "old\r\n");
  EXPECT_EQ(names_here(), std::set<std::string>{k_name});
}

#ifndef _WIN32
// A file written in place that the system reports as failed only when it is closed (as NFS may)
// is a failed write, not a written one: the close is checked. The descriptor is closed behind the
// writer's back, so that its own close fails.
TEST_F(SummaryWriterTest, AFailedCloseOfAFileWrittenInPlaceIsAFailedWrite) {
  write_here("elsewhere", "old\r\n");
  fs::create_symlink("elsewhere", at(k_name));  // written in place, through the link
  durability.after_flush = [](platform::File& file) { ::close(static_cast<int>(file.handle())); };
  auto out = output();
  ASSERT_TRUE(out);
  SummaryWriter writer(*out, sources, durability);
  auto error = writer.write(k_name, group_with(2));
  ASSERT_TRUE(error) << "the failed close was taken for success";
  EXPECT_EQ(error->message(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(read_here("elsewhere"), summary_of(2));
}
#endif

TEST_F(SummaryWriterTest, ReplacesWholeAndLeavesNothingBeside) {
  write_here(k_name, std::string(5000, 'o'));
#ifndef _WIN32
  ASSERT_EQ(::chmod(at(k_name).c_str(), 0640), 0);
#endif
  auto out = output();
  ASSERT_TRUE(out);
  SummaryWriter writer(*out, sources, durability);
  EXPECT_FALSE(writer.write(k_name, group_with(2)));
  EXPECT_EQ(read_here(k_name), summary_of(2));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(at(k_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
  EXPECT_EQ(names_here(), std::set<std::string>{k_name});
  // Written once in this run: the second group under the same name is refused.
  auto again = writer.write(k_name, group_with(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message(), "the file is the summary file " + k_name +
                                  " written earlier in this run; writing it would replace "
                                  "that file's entries");
}

// A name is given only to a file already on stable storage, the files of a batch are made durable
// together, and the names are made durable last.
TEST_F(SummaryWriterTest, EveryFileIsDurableBeforeItsNameAndTheNamesAtTheEnd) {
  constexpr int k_groups = 10;
  auto name_of = [](int g) {
    return join("Zusammenfassung_K", std::to_string(g), "_12345678.txt");
  };
  for (int g = 0; g < k_groups; ++g) {
    EntryList& list = collector.list_for(join("K", std::to_string(g)), "12345678");
    for (int i = 0; i <= g; ++i) list.append(join("K", std::to_string(g), ";", std::to_string(i)));
  }
  auto expected = [](int g) {
    std::string out;
    for (int i = 0; i <= g; ++i)
      out += join("K", std::to_string(g), ";", std::to_string(i), "\r\n");
    return out;
  };
  write_here(name_of(3), "old\r\n");
#ifndef _WIN32
  ASSERT_EQ(::chmod(at(name_of(3)).c_str(), 0600), 0);  // kept by the new file: flushed on its own
  write_here("elsewhere", "old\r\n");
  fs::create_symlink("elsewhere", at(name_of(5)));  // written in place, through the link
#endif

  auto out = output();
  ASSERT_FALSE(
      write_files(out, collector, sources, std::nullopt, durability, budget, {4, 1 << 20}));

  for (int g = 0; g < k_groups; ++g) EXPECT_EQ(read_here(name_of(g)), expected(g)) << g;
  using Kind = RecordingDurability::Kind;
  const auto& events = durability.events;
  EXPECT_EQ(durability.count(Kind::batch), 3u) << "groups 0-3, 4-7 and 8-9";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, Kind::names);
  EXPECT_EQ(durability.count(Kind::names), 1u);
  const std::map<std::string, Identity> final_names = summaries_in(dir.path());
  EXPECT_EQ(events.back().names, final_names) << "a name was given after the names were flushed";

  auto first_flush_of = [&](const Identity& id) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != Kind::names && events[i].files.contains(id)) return i;
    }
    return events.size();
  };
  for (int g = 0; g < k_groups; ++g) {
    if (g == 5 && fs::is_symlink(at(name_of(5)))) continue;
    const std::string name = name_of(g);
    const Identity id = final_names.at(name);
    const std::size_t flushed = first_flush_of(id);
    ASSERT_LT(flushed, events.size()) << name << " was never made durable";
    for (std::size_t i = 0; i <= flushed; ++i) {
      auto held = events[i].names.find(name);
      EXPECT_TRUE(held == events[i].names.end() || held->second != id)
          << name << " held its file before the file was made durable";
    }
  }
#ifndef _WIN32
  // The file whose metadata changed after its batch, and the one written in place.
  const Identity changed = final_names.at(name_of(3));
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) {
    return e.kind == Kind::file && e.files.contains(changed);
  }));
  auto listed = output();
  ASSERT_TRUE(listed);
  const std::optional<Identity> in_place = identity_at(*listed, "elsewhere");
  ASSERT_TRUE(in_place);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) {
    return e.kind == Kind::file && e.files.contains(*in_place);
  }));
#endif
}

// When a batch cannot be made durable, each of its files is flushed on its own; a file that cannot
// be flushed ends the phase like a failed write, and its name keeps what it held.
TEST_F(SummaryWriterTest, AFailedFlushIsAFailedWrite) {
  auto name_of = [](int g) {
    return join("Zusammenfassung_K", std::to_string(g), "_12345678.txt");
  };
  for (int g = 0; g < 3; ++g)
    collector.list_for(join("K", std::to_string(g)), "12345678").append("x");
  using Kind = RecordingDurability::Kind;
  {
    durability.fail_batches = true;
    auto out = output();
    ASSERT_FALSE(write_files(out, collector, sources, std::nullopt, durability, budget));
    for (int g = 0; g < 3; ++g) EXPECT_EQ(read_here(name_of(g)), "x\r\n");
    EXPECT_EQ(durability.count(Kind::file), 3u);
  }
  for (int g = 0; g < 3; ++g) write_here(name_of(g), "old\r\n");
  durability.events.clear();
  durability.fail_files = 1;
  auto out = output();
  auto error = write_files(out, collector, sources, std::nullopt, durability, budget);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "IoError occurred");
  EXPECT_EQ(read_here(name_of(0)), "x\r\n");
  EXPECT_EQ(read_here(name_of(1)), "old\r\n");
  EXPECT_EQ(read_here(name_of(2)), "old\r\n") << "no later file is touched";
  EXPECT_EQ(names_here(), (std::set<std::string>{name_of(0), name_of(1), name_of(2)}));
  EXPECT_EQ(durability.events.back().kind, Kind::names) << "the first name is made durable too";
}

#ifndef _WIN32
// Only files of the pending files' own pattern that no live run holds are removed: one that
// stopped before its name, and one that stopped between the link that gave it its summary name and
// the removal of its pending name (the summary keeps its file). Nothing else.
TEST_F(SummaryWriterTest, RemovesOnlyAbandonedPendingFiles) {
  const std::string abandoned = pending_file_name(0x1111111111111111ULL);
  const std::string held = pending_file_name(0x2222222222222222ULL);
  const std::string linked = pending_file_name(0x3333333333333333ULL);
  const std::string fifo = pending_file_name(0x4444444444444444ULL);
  const std::string symlink = pending_file_name(0x5555555555555555ULL);
  const std::string directory = pending_file_name(0x6666666666666666ULL);
  const std::string three_names = pending_file_name(0x7777777777777777ULL);
  const std::string held_linked = pending_file_name(0x8888888888888888ULL);
  const std::string user = "Zusammenfassung_Notizen.tessaro-tmp";
  const std::string old_style = k_name + ".tessaro-tmp";
  for (const std::string& name :
       {abandoned, held, linked, three_names, held_linked, user, old_style}) {
    write_here(name, "partial");
  }
  write_here(linked, "complete\r\n");
  fs::create_hard_link(at(linked), at(k_name));
  fs::create_hard_link(at(three_names), at("second"));
  fs::create_hard_link(at(three_names), at("third"));
  fs::create_hard_link(at(held_linked), at("Zusammenfassung_B2_12345678.txt"));
  ASSERT_EQ(::mkfifo(at(fifo).c_str(), 0644), 0);
  fs::create_symlink(user, at(symlink));
  fs::create_directory(at(directory));
  int lock = ::open(at(held).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0) << "as a live run holds its pending file";
  int lock_linked = ::open(at(held_linked).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(lock_linked, LOCK_EX), 0) << "a live run between its link and its unlink";

  std::set<std::string> before = names_here();
  {
    auto out = output();
    SummaryWriter writer(*out, sources, durability);
  }
  std::set<std::string> expected = before;
  expected.erase(abandoned);
  expected.erase(linked);
  EXPECT_EQ(names_here(), expected);
  EXPECT_EQ(read_here(user), "partial");
  EXPECT_EQ(read_here(k_name), "complete\r\n") << "the summary keeps the file";
  EXPECT_EQ(fs::hard_link_count(at(k_name)), 1u);

  ::close(lock);
  ::close(lock_linked);
  {
    auto out = output();
    SummaryWriter writer(*out, sources, durability);
  }
  expected.erase(held);
  expected.erase(held_linked);
  EXPECT_EQ(names_here(), expected);
}

#endif

// Whatever the two threads do between them, the file taken at a turn holds that turn's group, a
// turn not taken leaves nothing, and nothing is left once the writing is over.
TEST_F(SummaryWriterTest, FilesWrittenAheadHoldTheirOwnGroupAndAreLeftNowhere) {
  // Groups of 1 to 7 lines of 20 kB: the larger ones are written ahead, the smaller at their turn.
  constexpr int k_groups = 40;
  auto line = [](int group, int i) {
    return join("K", std::to_string(group), ";", std::to_string(i), ";", std::string(20000, 'x'));
  };
  for (int g = 0; g < k_groups; ++g) {
    EntryList& list = collector.list_for(join("K", std::to_string(g)), "12345678");
    for (int i = 0; i <= g % 7; ++i) list.append(line(g, i));
  }
  std::mutex mutex;
  std::uint64_t drawn = 0;
  std::set<std::string> committed;
  int taken = 0;
  {
    auto out = output();
    ASSERT_TRUE(out);
    WriteAhead ahead(
        collector.groups(), *out,
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return pending_file_name(++drawn);
        },
        budget);
    for (int turn = 0; turn < k_groups; ++turn) {
      ahead.begin_turn(static_cast<std::size_t>(turn));
      if (turn % 5 == 3) continue;  // written in place, say
      std::optional<SummaryFile> file = ahead.take();
      if (!file) {  // to be written here: the other thread goes ahead meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      ++taken;
      const std::string name = join("out", std::to_string(turn));
      ASSERT_FALSE(file->pending().commit_new(name));
      file.reset();  // closed once named, as the writer does where an open file keeps others out
      committed.insert(name);
      std::string expected;
      for (int i = 0; i <= turn % 7; ++i) expected += line(turn, i) + "\r\n";
      EXPECT_EQ(read_here(name), expected) << name;
    }
  }
  EXPECT_EQ(names_here(), committed);
  EXPECT_GT(taken, 0) << "nothing was written ahead";
}

}  // namespace
}  // namespace converter::formats::tessaro
