#include "formats/tessaro/summary_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "formats/tessaro/write_ahead.h"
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

// Runs in a fresh working directory, since summary files go there.
class SummaryWriterTest : public ::testing::Test {
 protected:
  SummaryWriterTest() : m_previous(fs::current_path()) { fs::current_path(dir.path()); }
  ~SummaryWriterTest() override { fs::current_path(m_previous); }

  const EntryList& group_with(int lines) {
    EntryList& list = collector.list_for("A1", "12345678");
    for (int i = 0; i < lines; ++i) list.append(k_line);
    return list;
  }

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

 private:
  fs::path m_previous;
};

void write_here(const std::string& name, std::string_view content) {
  std::ofstream(name, std::ios::binary) << content;
}

std::string summary_of(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += k_line + "\r\n";
  return out;
}

// The name is absent when its group's turn comes, and something appears there while the file is
// written: it goes through the same checks as a name that was there from the start.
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

  struct Case {
    const char* what;
    std::function<void()> appear;
    std::string error;  // empty: written
  };
  const Case cases[] = {
      {"a link to a source", [] { fs::create_symlink("sub/data.txt", k_name); },
       "the file is the source file ./sub/data.txt read in this run; writing it would replace "
       "that source"},
      {"a second name of a source", [] { fs::create_hard_link("sub/data.txt", k_name); },
       "the file is the source file ./sub/data.txt read in this run; writing it would replace "
       "that source"},
      {"a directory", [] { fs::create_directory(k_name); }, "Is a directory (os error 21)"},
      {"another run's summary", [] { write_here(k_name, "A1;old\r\n"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(k_name);
    SummaryWriter writer(sources);
    writer.set_before_commit([&](const std::string& name) {
      EXPECT_EQ(name, k_name);
      c.appear();
    });
    auto error = writer.write(k_name, entries);
    EXPECT_EQ(read_file(source), source_text);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << error->message();
      EXPECT_EQ(read_file(k_name), summary_of(3));
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message(), c.error);
    }
    EXPECT_EQ(names_here(), (std::set<std::string>{"sub", k_name})) << "nothing left beside";
  }
}

TEST_F(SummaryWriterTest, ReplacesWholeAndLeavesNothingBeside) {
  write_here(k_name, std::string(5000, 'o'));
  ASSERT_EQ(::chmod(k_name.c_str(), 0640), 0);
  SummaryWriter writer(sources);
  EXPECT_FALSE(writer.write(k_name, group_with(2)));
  EXPECT_EQ(read_file(k_name), summary_of(2));
  struct stat st {};
  ASSERT_EQ(::stat(k_name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_here(), std::set<std::string>{k_name});
  // Written once in this run: the second group under the same name is refused.
  auto again = writer.write(k_name, group_with(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message(), "the file is the summary file " + k_name +
                                  " written earlier in this run; writing it would replace "
                                  "that file's entries");
}

// Only files of the pending files' own pattern that no live run holds are removed.
TEST_F(SummaryWriterTest, RemovesOnlyAbandonedPendingFiles) {
  const std::string abandoned = pending_file_name(0x1111111111111111ULL);
  const std::string held = pending_file_name(0x2222222222222222ULL);
  const std::string linked = pending_file_name(0x3333333333333333ULL);
  const std::string fifo = pending_file_name(0x4444444444444444ULL);
  const std::string symlink = pending_file_name(0x5555555555555555ULL);
  const std::string directory = pending_file_name(0x6666666666666666ULL);
  const std::string user = "Zusammenfassung_Notizen.tessaro-tmp";
  const std::string old_style = k_name + ".tessaro-tmp";
  for (const std::string& name : {abandoned, held, linked, user, old_style}) {
    write_here(name, "partial");
  }
  fs::create_hard_link(linked, "other-name");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(user, symlink);
  fs::create_directory(directory);
  int lock = ::open(held.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0) << "as a live run holds its pending file";

  std::set<std::string> before = names_here();
  { SummaryWriter writer(sources); }
  std::set<std::string> expected = before;
  expected.erase(abandoned);
  EXPECT_EQ(names_here(), expected);
  EXPECT_EQ(read_file(user), "partial");

  ::close(lock);
  { SummaryWriter writer(sources); }
  expected.erase(held);
  EXPECT_EQ(names_here(), expected);
}

// Whatever the two threads do between them, the file taken at a turn holds that turn's group, a
// turn not taken leaves nothing, and nothing is left once the writing is over.
TEST_F(SummaryWriterTest, FilesWrittenAheadHoldTheirOwnGroupAndAreLeftNowhere) {
  // Groups of 1 to 7 lines of 20 kB: the larger ones are written ahead, the smaller at their turn.
  constexpr int k_groups = 40;
  auto line = [](int group, int i) {
    return "K" + std::to_string(group) + ";" + std::to_string(i) + ";" + std::string(20000, 'x');
  };
  for (int g = 0; g < k_groups; ++g) {
    EntryList& list = collector.list_for("K" + std::to_string(g), "12345678");
    for (int i = 0; i <= g % 7; ++i) list.append(line(g, i));
  }
  std::mutex mutex;
  std::uint64_t drawn = 0;
  std::set<std::string> committed;
  int taken = 0;
  {
    WriteAhead ahead(collector.groups(), [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return pending_file_name(++drawn);
    });
    for (int turn = 0; turn < k_groups; ++turn) {
      ahead.begin_turn(static_cast<std::size_t>(turn));
      if (turn % 5 == 3) continue;  // written in place, say
      std::optional<platform::PendingFile> file = ahead.take();
      if (!file) {  // to be written here: the other thread goes ahead meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      ++taken;
      const std::string name = "out" + std::to_string(turn);
      ASSERT_FALSE(file->commit_new(name));
      committed.insert(name);
      std::string expected;
      for (int i = 0; i <= turn % 7; ++i) expected += line(turn, i) + "\r\n";
      EXPECT_EQ(read_file(name), expected) << name;
    }
  }
  EXPECT_EQ(names_here(), committed);
  EXPECT_GT(taken, 0) << "nothing was written ahead";
}

}  // namespace
}  // namespace converter::formats::tessaro
