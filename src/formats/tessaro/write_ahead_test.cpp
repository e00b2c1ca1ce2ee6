#include "formats/tessaro/write_ahead.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace converter::formats::tessaro {
namespace {

// Which group is written ahead next, from the groups' sizes, the current turn and what was
// claimed before: large groups only, never the current one or one before it, never one written
// out while reading, each once.
TEST(WriteAhead, OnlyLargeGroupsAfterTheTurnAreWrittenAhead) {
  Collector collector;
  auto group = [&](const char* key, std::size_t entry_bytes, bool written_out = false) {
    EntryList& list = collector.list_for(key, "12345678");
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

}  // namespace
}  // namespace converter::formats::tessaro
