// Tests of GroupKey and of the collector's group order.

#include "formats/collector.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "entries.h"

namespace converter::formats {
namespace {

using converter::testing::entries_of;
using converter::testing::find_group;

TEST(GroupKey, DisplayFormAndBytewiseEquality) {
  GroupKey key{"048274", "12345678"};
  EXPECT_EQ(display(key), "Mandantennummer: 048274; Abrechnungszeitraum: 12345678");
  EXPECT_FALSE((key == GroupKey{"48274", "12345678"}));
  EXPECT_FALSE((key == GroupKey{" 048274", "12345678"}));
  EXPECT_TRUE((key == GroupKey{"048274", "12345678"}));
}

TEST(Collector, GroupsKeepFirstInsertionOrderAndEntriesTheirOrder) {
  Collector collector;
  collector.list_for("2", "b").append("two-1");
  collector.list_for("1", "a").append("one-1");
  collector.list_for("2", "b").append("two-2");
  collector.list_for("a", "1").append("case");
  collector.list_for("A", "1").append("other case");

  ASSERT_EQ(collector.group_count(), 4u);
  const auto& groups = collector.groups();
  EXPECT_EQ(groups[0].key, (GroupKey{"2", "b"}));
  EXPECT_EQ(groups[1].key, (GroupKey{"1", "a"}));
  EXPECT_EQ(entries_of(groups[0].entries), (std::vector<std::string>{"two-1", "two-2"}));
  EXPECT_EQ(entry_count(groups[0].entries), 2u);
  ASSERT_NE(find_group(collector, "A", "1"), nullptr);
  EXPECT_EQ(entries_of(find_group(collector, "A", "1")->entries).front(), "other case");
  EXPECT_EQ(find_group(collector, "1", "b"), nullptr);
}

}  // namespace
}  // namespace converter::formats
