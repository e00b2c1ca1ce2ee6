// Tests of EntryList: the stored chunks, room reserved, entries given back.

#include "formats/entry_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "entries.h"
#include "formats/collector.h"

namespace converter::formats {
namespace {

using converter::testing::entries_of;
using converter::testing::list_for;

// The number of line feeds in `text`, plus one when the text does not end with one and is not
// empty.
std::uint64_t count_lines(std::string_view text) noexcept {
  auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++feeds;
  return feeds;
}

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
  Collector collector{converter::testing::k_test_shape};
  EntryList& list = list_for(collector, {"k", "1"});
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
  Collector collector{converter::testing::k_test_shape};
  EntryList& list = list_for(collector, {"k", "1"});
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
  Collector collector{converter::testing::k_test_shape};
  EntryList& first = list_for(collector, {"k", "1"});
  EntryList& second = list_for(collector, {"k", "2"});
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

// Room reserved for entries holds them exactly as appending them would, whatever was stored before
// and however the entries fall across the pieces (an entry, or its line end, cut between two);
// every piece is a whole part of a chunk the arena hands out again.
TEST(EntryList, RoomReservedHoldsTheEntriesAsAppendingThem) {
  struct Case {
    const char* what;
    std::vector<std::size_t> before;                     // lengths appended first
    std::vector<std::vector<std::size_t>> reservations;  // each the lengths of its entries
  };
  const Case cases[] = {
      {"into an empty list", {}, {{10, 20, 30}}},
      {"after the last chunk's rest", {100}, {{100, 100}}},
      {"more than the largest chunk", {}, {std::vector<std::size_t>(700, 200)}},
      {"one entry over two chunks", {250}, {{300}}},
      {"the line end over two chunks", {}, {{254}, {10}}},
      {"many small after many large",
       {5000, 60000},
       {{1, 2, 3}, std::vector<std::size_t>(3000, 33)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collector collector{converter::testing::k_test_shape};
    EntryList& reserved = list_for(collector, {"a", "1"});
    EntryList& appended = list_for(collector, {"b", "1"});
    std::size_t number = 0;
    auto entry = [&](std::size_t length) {
      std::string text = std::to_string(number++);
      text.resize(std::max(length, text.size()), 'x');
      return text;
    };
    for (std::size_t length : c.before) {
      const std::string text = entry(length);
      reserved.append(text);
      appended.append(text);
    }
    for (const std::vector<std::size_t>& lengths : c.reservations) {
      std::string bytes;
      for (std::size_t length : lengths) {
        const std::string text = entry(length);
        appended.append(text);
        bytes += text + "\r\n";
      }
      std::vector<std::span<char>> room;
      reserved.reserve(bytes.size(), lengths.size(), room);
      std::size_t at = 0;
      for (std::span<char> piece : room) {
        ASSERT_FALSE(piece.empty());
        ASSERT_LE(at + piece.size(), bytes.size());
        std::copy_n(bytes.data() + at, piece.size(), piece.data());
        at += piece.size();
      }
      EXPECT_EQ(at, bytes.size());
    }
    std::string stored;
    reserved.for_each_block([&](std::string_view block) {
      EXPECT_LE(block.size(), std::size_t{64} << 10);
      stored.append(block);
    });
    std::string expected;
    appended.for_each_block([&](std::string_view block) { expected.append(block); });
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(reserved.size(), appended.size());
    EXPECT_EQ(reserved.byte_size(), appended.byte_size());
    EXPECT_EQ(entries_of(reserved), entries_of(appended));
  }
}

}  // namespace
}  // namespace converter::formats
