#include "formats/entry_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "entries.h"
#include "formats/collector.h"

namespace converter::formats {
namespace {

using converter::testing::entries_of;

TEST(CountLines, Table) {
  struct Case {
    std::string_view text;
    std::uint64_t lines;
  };
  const Case cases[] = {
      {"", 0}, {"a", 1}, {"a\n", 1}, {"\n", 1}, {"\n\n", 2}, {"a\nb", 2}, {"a\nb\n", 2}, {"\r", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_lines(c.text), c.lines) << '"' << c.text << '"';
}

TEST(EntryList, BlocksHoldEveryEntryFollowedByCrLfAcrossBlockBoundaries) {
  Collector collector;
  EntryList& list = collector.list_for("k", "1");
  std::string expected;
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) {
    // Lengths vary so that entries end at every position of a block; one is larger than a block.
    std::string line =
        std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x') + "\r;";
    if (i == 7777) line = std::string(3 << 20, 'y');   // larger than a chunk
    if (i == 9999) line = std::string(20 << 20, 'z');  // larger than a quarter slab
    lines.push_back(line);
    list.append(line);
    expected += line + "\r\n";
  }
  std::string stored;
  list.for_each_block([&](std::string_view block) { stored.append(block); });
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(list.size(), lines.size());
  auto entries = entries_of(list);
  ASSERT_EQ(entries.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(entries[i], lines[i]) << i;
}

TEST(EntryList, EntriesAreCopies) {
  Collector collector;
  EntryList& list = collector.list_for("k", "1");
  {
    std::string line = "temporary";
    list.append(line);
    line.assign("overwritten");
  }
  EXPECT_EQ(entries_of(list).front(), "temporary");
}

// Entries written out give their memory back: the list counts them still, stores only what comes
// after, and the memory goes to later entries, of this group or another, never to two at once.
TEST(EntryList, StoredEntriesGivenBackAreCountedAndTheirMemoryReused) {
  Collector collector;
  EntryList& first = collector.list_for("k", "1");
  EntryList& second = collector.list_for("k", "2");
  auto fill = [](EntryList& list, char letter, int count) {
    std::string expected;
    for (int i = 0; i < count; ++i) {
      std::string line(1, letter);
      line += std::to_string(i);
      line.append(100, letter);
      list.append(line);
      expected += line + "\r\n";
    }
    return expected;
  };
  auto stored = [](const EntryList& list) {
    std::string bytes;
    list.for_each_block([&](std::string_view block) { bytes.append(block); });
    return bytes;
  };
  auto blocks = [](const EntryList& list) {
    std::set<const char*> starts;
    list.for_each_block([&](std::string_view block) { starts.insert(block.data()); });
    return starts;
  };
  const std::string written_out = fill(first, 'a', 3000);
  ASSERT_EQ(stored(first), written_out);
  const std::set<const char*> given_back = blocks(first);
  const std::uint64_t before = collector.bytes_stored();
  first.give_back_stored();
  EXPECT_EQ(first.size(), 3000u);
  EXPECT_EQ(first.byte_size(), 0u);
  EXPECT_EQ(first.written_out_bytes(), written_out.size());
  EXPECT_LT(collector.bytes_stored(), before - written_out.size() / 2);

  const std::string second_bytes = fill(second, 'b', 3000);
  const std::string first_bytes = fill(first, 'c', 10);
  EXPECT_EQ(stored(second), second_bytes);
  EXPECT_EQ(stored(first), first_bytes) << "only what came after is stored";
  EXPECT_EQ(first.size(), 3010u);
  EXPECT_EQ(entries_of(first).size(), 10u);
  const std::set<const char*> reused = blocks(second);
  EXPECT_TRUE(std::any_of(reused.begin(), reused.end(), [&](const char* p) {
    return given_back.contains(p);
  })) << "memory given back is handed out again";
  EXPECT_LE(collector.bytes_stored(), before + first_bytes.size() + (64 << 10));
}

}  // namespace
}  // namespace converter::formats
