// Tests of GroupKey and of the collector's group order.

#include "formats/collector.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "entries.h"

namespace converter::formats {
namespace {

using converter::testing::entries_of;
using converter::testing::find_group;
using converter::testing::list_for;

TEST(GroupKey, DisplayFormAndBytewiseEquality) {
  GroupKey key{"048274", "12345678"};
  EXPECT_EQ(display(converter::testing::k_test_shape, key),
            "Mandantennummer: 048274; Abrechnungszeitraum: 12345678");
  // Keys are texts, not numbers: a missing leading zero or an added space makes another key.
  EXPECT_FALSE((key == GroupKey{"48274", "12345678"}));
  EXPECT_FALSE((key == GroupKey{" 048274", "12345678"}));
  EXPECT_TRUE((key == GroupKey{"048274", "12345678"}));
  // The texts are kept one after another: where one ends counts too.
  EXPECT_FALSE((GroupKey{"ab", "c"} == GroupKey{"a", "bc"}));
  EXPECT_FALSE((GroupKey{"ab", "c"}.equals(std::array<std::string_view, 2>{"a", "bc"})));
  EXPECT_FALSE((GroupKey{"", "ab"} == GroupKey{"ab", ""}));
  // Joined, both sides read "ab" and the third text adds no bytes, so only the number of texts
  // tells them apart.
  EXPECT_FALSE((GroupKey{"a", "b"}.equals(std::array<std::string_view, 3>{"a", "b", ""})));
  EXPECT_EQ((GroupKey{"", ""}[1]), "");
}

TEST(Collector, GroupsKeepFirstInsertionOrderAndEntriesTheirOrder) {
  Collector collector{converter::testing::k_test_shape};
  // The key that sorts last comes first, so that insertion order and sorted order give different
  // results below.
  list_for(collector, {"2", "b"}).append("two-1");
  list_for(collector, {"1", "a"}).append("one-1");
  // The key used just before was another one, so the shortcut through m_last fails and the index
  // has to find the group.
  list_for(collector, {"2", "b"}).append("two-2");
  // The texts of {"1", "a"} swapped, then the same with a capital letter: position and case both
  // count, which makes four groups.
  list_for(collector, {"a", "1"}).append("case");
  list_for(collector, {"A", "1"}).append("other case");

  // Ends the test on a wrong count, before groups are read by their place.
  ASSERT_EQ(collector.group_count(), 4u);
  const auto& groups = collector.groups();
  EXPECT_EQ(groups[0].key, (GroupKey{"2", "b"}));
  EXPECT_EQ(groups[1].key, (GroupKey{"1", "a"}));
  EXPECT_EQ(entries_of(groups[0].entries), (std::vector<std::string>{"two-1", "two-2"}));
  EXPECT_EQ(entry_count(groups[0].entries), 2u);
  ASSERT_NE(find_group(collector, {"A", "1"}), nullptr);
  EXPECT_EQ(entries_of(find_group(collector, {"A", "1"})->entries).front(), "other case");
  // Both texts occur in stored keys, but not together in one.
  EXPECT_EQ(find_group(collector, {"1", "b"}), nullptr);
}

// The collector takes its key fields and line end from the format: three fields, ended by LF.
TEST(Collector, KeysAndLineEndAreTheShapes) {
  constexpr std::array<std::string_view, 3> names{"Kunde", "Monat", "Art"};
  Collector collector(GroupShape{names, "\n"});
  list_for(collector, {"1", "202401", "a"}).append("x");
  list_for(collector, {"1", "202401", "b"}).append("y");
  // Differs from the key before it in the last field alone, and returns to the first group: "z"
  // joins "x" there and no third group appears.
  list_for(collector, {"1", "202401", "a"}).append("z");

  ASSERT_EQ(collector.group_count(), 2u);
  const Collector::Group& first = collector.groups()[0];
  EXPECT_EQ(collector.display(first.key), "Kunde: 1; Monat: 202401; Art: a");
  std::string stored;
  first.entries.for_each_block([&](std::string_view block) { stored += block; });
  EXPECT_EQ(stored, "x\nz\n");
  // Two entries of one byte, each with a line end of one byte: 2 * (1 + 1) = 4. With CR LF it
  // would be 6.
  EXPECT_EQ(first.entries.byte_size(), 4u);
  EXPECT_EQ(entries_of(collector.groups()[1].entries), (std::vector<std::string>{"y"}));
}

}  // namespace
}  // namespace converter::formats
