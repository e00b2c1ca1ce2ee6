// Tests of the writing phase: the order of flushes and names, a failed flush.

#include "formats/tessaro/writing_phase.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "entries.h"
#include "recording_durability.h"
#include "writing_fixture.h"

namespace converter::formats::tessaro {
namespace {

using converter::testing::Identity;
using converter::testing::identity_at;
using converter::testing::join;
using converter::testing::list_for;
using converter::testing::RecordingDurability;
using converter::testing::summaries_in;
namespace fs = std::filesystem;

class WritingPhaseTest : public converter::testing::WritingFixture {};

// The summary name of the test's group `g` (key "K<g>", period 12345678).
std::string name_of(int g) {
  return join("Zusammenfassung_K", std::to_string(g), "_12345678.txt");
}

// A name is given only to a file already on stable storage, the files of a batch are made durable
// together, and the names are made durable last.
TEST_F(WritingPhaseTest, EveryFileIsDurableBeforeItsNameAndTheNamesAtTheEnd) {
  constexpr int k_groups = 10;
  for (int g = 0; g < k_groups; ++g) {
    EntryList& list = list_for(collector, {join("K", std::to_string(g)), "12345678"});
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

// Several threads write a batch's files together: each summary still holds exactly its group, each
// batch is made durable with one flush before any of its names, and the names once at the end.
TEST_F(WritingPhaseTest, FilesWrittenByFourThreadsLandEachAtItsName) {
  constexpr int k_groups = 700;
  for (int g = 0; g < k_groups; ++g) {
    EntryList& list = list_for(collector, {join("K", std::to_string(g)), "12345678"});
    for (int i = 0; i <= g % 5; ++i)
      list.append(join("K", std::to_string(g), ";", std::to_string(i)));
  }
  auto out = output();
  ASSERT_FALSE(write_files(out, collector, sources, std::nullopt, durability, budget,
                           {.files = 300, .bytes = 1 << 20, .writers = 4}));
  for (int g = 0; g < k_groups; ++g) {
    std::string expected;
    for (int i = 0; i <= g % 5; ++i)
      expected += join("K", std::to_string(g), ";", std::to_string(i), "\r\n");
    ASSERT_EQ(read_here(name_of(g)), expected) << g;
  }
  using Kind = RecordingDurability::Kind;
  EXPECT_EQ(durability.count(Kind::batch), 3u) << "groups 0-299, 300-599 and 600-699";
  EXPECT_EQ(durability.count(Kind::file), 0u);
  ASSERT_FALSE(durability.events.empty());
  EXPECT_EQ(durability.events.back().kind, Kind::names);
  EXPECT_EQ(durability.count(Kind::names), 1u);
}

// When a batch cannot be made durable, each of its files is flushed on its own; a file that cannot
// be flushed ends the phase like a failed write, and its name keeps what it held.
TEST_F(WritingPhaseTest, AFailedFlushIsAFailedWrite) {
  for (int g = 0; g < 3; ++g)
    list_for(collector, {join("K", std::to_string(g)), "12345678"}).append("x");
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

}  // namespace
}  // namespace converter::formats::tessaro
