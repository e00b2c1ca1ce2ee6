// Tests of the write-ahead: which groups are written ahead, and that each file holds its own.

#include "formats/tessaro/write_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "entries.h"
#include "formats/tessaro/file_names.h"
#include "formats/tessaro/line_format.h"
#include "temp_dir.h"
#include "writing_fixture.h"

namespace converter::formats::tessaro {
namespace {

using converter::testing::join;
using converter::testing::list_for;
using converter::testing::names_in;
using converter::testing::read_file;
using converter::testing::TempDir;

// Which group is written ahead next, from the groups' sizes, the current turn and what was
// claimed before: large groups only, never the current one or one before it, never one written
// out while reading, each once.
TEST(WriteAhead, OnlyLargeGroupsAfterTheTurnAreWrittenAhead) {
  Collector collector{k_group_shape};
  auto group = [&](const char* key, std::size_t entry_bytes, bool written_out = false) {
    EntryList& list = list_for(collector, {key, "12345678"});
    list.append(std::string(entry_bytes, 'x'));  // and CR LF: entry_bytes + 2 stored
    if (written_out) list.give_back_stored();
  };
  group("small", 100);                // 0
  group("exactly", 65534);            // 1: exactly the smallest size written ahead
  group("one byte short", 65533);     // 2
  group("large", 70000);              // 3
  group("written out", 70000, true);  // 4: has its file already
  group("large, last", 80000);        // 5
  const auto& groups = collector.groups();
  ASSERT_EQ(groups[1].entries.byte_size(), WriteAhead::k_smallest_ahead);

  struct Case {
    std::size_t turn;
    std::size_t next_claim;
    std::optional<std::size_t> ahead;
  };
  const Case cases[] = {
      {0, 0, 1},             // the smallest size written ahead counts
      {1, 0, 3},             // never the current turn's group; one byte short is not written ahead
      {0, 2, 3},             // past what was claimed
      {2, 0, 3},             //
      {3, 0, 5},             // past one written out
      {0, 4, 5},             //
      {5, 0, std::nullopt},  // the last turn
      {0, 6, std::nullopt},  // everything claimed
      {9, 0, std::nullopt},  // beyond the groups
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_written_ahead(groups, c.turn, c.next_claim), c.ahead)
        << "turn " << c.turn << ", claims from " << c.next_claim;
  }
}

// Whatever the two threads do between them, the file taken at a turn holds that turn's group, a
// turn not taken leaves nothing, and nothing is left once the writing is over.
TEST(WriteAhead, FilesWrittenAheadHoldTheirOwnGroupAndAreLeftNowhere) {
  TempDir dir;
  Collector collector{k_group_shape};
  platform::DescriptorBudget budget{1000};
  // Groups of 1 to 7 lines of 20 kB: the larger ones are written ahead, the smaller at their turn.
  constexpr int k_groups = 40;
  auto line = [](int group, int i) {
    return join("K", std::to_string(group), ";", std::to_string(i), ";", std::string(20000, 'x'));
  };
  for (int g = 0; g < k_groups; ++g) {
    EntryList& list = list_for(collector, {join("K", std::to_string(g)), "12345678"});
    for (int i = 0; i <= g % 7; ++i) list.append(line(g, i));
  }
  std::mutex mutex;
  std::uint64_t drawn = 0;
  std::set<std::string> committed;
  int taken = 0;
  {
    auto out = platform::Directory::open(dir.path());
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
      EXPECT_EQ(read_file(dir.path() / name), expected) << name;
    }
  }
  EXPECT_EQ(names_in(dir.path()), committed);
  EXPECT_GT(taken, 0) << "nothing was written ahead";
}

}  // namespace
}  // namespace converter::formats::tessaro
