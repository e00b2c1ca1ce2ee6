// Tests of GroupStreams: which groups are written out while reading, and when.

#include "formats/tessaro/group_streams.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "entries.h"
#include "formats/collector.h"
#include "formats/tessaro/line_format.h"
#include "platform/descriptor_budget.h"
#include "platform/directory.h"
#include "temp_dir.h"

namespace converter::formats::tessaro {
namespace {

using converter::testing::list_for;
using converter::testing::TempDir;

constexpr std::size_t k_kib = 1024;

// Appends `kib` KiB of entries to the group of `key`: lines of 1 KiB, the line end included.
void add(Collector& collector, const std::string& key, std::size_t kib) {
  EntryList& list = list_for(collector, {key, "12345678"});
  const std::string line(k_kib - k_summary_line_end.size(), 'x');
  for (std::size_t i = 0; i < kib; ++i) list.append(line);
}

// The keys of the groups written out, in the collector's order.
std::string written_keys(const Collector& collector, const GroupStreams& streams) {
  std::string keys;
  for (std::size_t index = 0; index < collector.groups().size(); ++index) {
    if (streams.written_out(index)) keys += std::string(collector.groups()[index].key[0]) + " ";
  }
  return keys;
}

// After each file (here: each addition) groups are written out once the stored entries pass the
// limit, those that store at least the smallest write, as far as files may be opened.
TEST(GroupStreams, WritesOutTheLargeGroupsOncePastTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> adds;  // key, KiB
    std::string written;
    std::size_t files = 1024;
    std::size_t budget = 64;  // a quarter of it may be pending files
    std::size_t leases_held = 0;
    bool output = true;
  };
  const Case cases[] = {
      {"within the limit", {{"A", 30}, {"B", 30}}, ""},
      {"the large ones", {{"A", 40}, {"B", 10}, {"C", 40}}, "A C "},
      {"as many files as allowed", {{"A", 40}, {"B", 40}}, "A ", 1},
      {"a quarter of the descriptors", {{"A", 40}, {"B", 40}, {"C", 40}}, "A ", 1024, 4},
      {"no descriptor free", {{"A", 40}, {"B", 40}}, "", 1024, 64, 64},
      {"no directory to write to", {{"A", 40}, {"B", 40}}, "", 1024, 64, 0, false},
      {"a key that names no plain file", {{"a/b", 40}, {"B", 40}}, "B "},
      // The limit is on the memory taken, chunks of 2 to 16 KiB for 20 KiB: nothing was large
      // enough at 90 KiB, and groups are looked at again only once half the limit more is taken,
      // which A's 10 KiB more do not (they fit its chunks); D's 62 KiB do.
      {"not looked at again at once", {{"A", 20}, {"B", 20}, {"C", 20}, {"A", 10}}, ""},
      {"looked at again later", {{"A", 20}, {"B", 20}, {"C", 20}, {"A", 10}, {"D", 40}}, "A D "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto output = platform::Directory::open(dir.path());
    ASSERT_TRUE(output);
    platform::DescriptorBudget budget(c.budget);
    std::vector<platform::DescriptorBudget::Lease> held;
    for (std::size_t i = 0; i < c.leases_held; ++i) held.push_back(std::move(*budget.try_take()));
    GroupStreams streams(
        c.output ? &*output : nullptr, budget,
        StreamLimits{.stored_bytes = 64 * k_kib, .smallest_write = 30 * k_kib, .files = c.files});
    Collector collector(k_group_shape);
    for (const auto& [key, kib] : c.adds) {
      add(collector, key, kib);
      streams.after_file(collector);
    }
    EXPECT_EQ(written_keys(collector, streams), c.written);
    // What was written out is in the group's file, and no longer in memory.
    std::uint64_t stored = 0;
    for (std::size_t index = 0; index < collector.groups().size(); ++index) {
      const EntryList& entries = collector.groups()[index].entries;
      stored += entries.stored().capacity();
      SummaryFile file = streams.take(index);
      EXPECT_EQ(file.bytes(), entries.written_out_bytes()) << index;
      EXPECT_EQ(file.has_file(), entries.written_out_bytes() > 0) << index;
    }
    EXPECT_EQ(collector.bytes_stored(), stored);
  }
}

// Posted writes run later, elsewhere: a group whose write is under way is left for the next time,
// the others go on, and every byte reaches its file in order.
TEST(GroupStreams, AGroupWhoseWriteIsUnderWayWaitsForTheNextTime) {
  TempDir dir;
  auto output = platform::Directory::open(dir.path());
  ASSERT_TRUE(output);
  platform::DescriptorBudget budget(64);
  GroupStreams streams(&*output, budget,
                       StreamLimits{.stored_bytes = 64 * k_kib, .smallest_write = 32 * k_kib});
  Collector collector(k_group_shape);
  std::vector<std::function<void()>> posted;
  const GroupStreams::Post post = [&](std::function<void()> task) {
    posted.push_back(std::move(task));
  };
  auto run_posted = [&] {
    for (auto& task : posted) task();
    posted.clear();
  };

  add(collector, "A", 40);
  add(collector, "B", 40);
  streams.after_file(collector, post);
  ASSERT_EQ(posted.size(), 2u);
  // The memory of the writes under way counts as given back: A and B, busy, are left alone.
  add(collector, "A", 40);
  add(collector, "C", 70);
  streams.after_file(collector, post);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(collector.groups()[0].entries.byte_size(), 40 * k_kib);
  run_posted();
  streams.after_file(collector, post);  // 40 KiB stored, within the limit: nothing
  EXPECT_EQ(posted.size(), 0u);
  EXPECT_EQ(collector.bytes_stored(), collector.groups()[0].entries.stored().capacity());
  add(collector, "B", 40);
  streams.after_file(collector, post);
  ASSERT_EQ(posted.size(), 2u);
  run_posted();
  streams.after_file(collector, post);
  EXPECT_EQ(collector.bytes_stored(), 0u);

  const std::uint64_t expected[] = {80 * k_kib, 80 * k_kib, 70 * k_kib};
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_EQ(collector.groups()[index].entries.written_out_bytes(), expected[index]) << index;
    EXPECT_EQ(streams.take(index).bytes(), expected[index]) << index;
  }
}

}  // namespace
}  // namespace converter::formats::tessaro
