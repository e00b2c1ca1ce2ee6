// Tests of SummaryFile: bytes in order, moves, encryption, files dropped.

#include "formats/tessaro/summary_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "entries.h"
#include "formats/collector.h"
#include "formats/tessaro/file_names.h"
#include "formats/tessaro/line_format.h"
#include "temp_dir.h"

namespace converter::formats::tessaro {
namespace {

using converter::testing::list_for;
using converter::testing::read_file;
using converter::testing::TempDir;

class SummaryFileTest : public ::testing::Test {
 protected:
  EntryList& group() { return list_for(collector, {"A1", "12345678"}); }

  SummaryFile create() {
    auto file = SummaryFile::create(*output, names.source(), {});
    EXPECT_TRUE(file);
    return std::move(file.value());
  }

  // What the file holds, once it has a name and is closed (Windows lets nobody else open it
  // before).
  std::string named_content(SummaryFile file, const std::string& name) {
    EXPECT_FALSE(file.pending().commit_new(name));
    file.named();
    { SummaryFile closed = std::move(file); }
    return read_file(dir.path() / name);
  }

  TempDir dir;
  Expected<platform::Directory, io::Error> output = platform::Directory::open(dir.path());
  PendingNames names;
  Collector collector{k_group_shape};
};

// Written out in two steps while reading, then the lines that came after: the file holds every
// line in order, and counts every byte.
TEST_F(SummaryFileTest, WrittenOutThenCompletedHoldsEveryLineInOrder) {
  SummaryFile file = create();
  EXPECT_EQ(file.state(), SummaryFile::State::stored);
  group().append("A1;1");
  ASSERT_FALSE(file.write_out(group()));
  group().give_back_stored();
  group().append("A1;2");
  ASSERT_FALSE(file.write_out(group()));
  group().give_back_stored();
  EXPECT_EQ(file.state(), SummaryFile::State::written_out);
  EXPECT_FALSE(file.holds_all(group()));
  group().append("A1;3");
  ASSERT_FALSE(file.complete(group()));
  ASSERT_FALSE(file.complete(group())) << "completing twice writes nothing again";
  EXPECT_EQ(file.state(), SummaryFile::State::complete);
  EXPECT_TRUE(file.holds_all(group()));
  EXPECT_EQ(file.bytes(), 18u);
  file.made_durable();
  EXPECT_EQ(file.state(), SummaryFile::State::durable);
  file.changed_after_flush();
  EXPECT_EQ(file.state(), SummaryFile::State::complete);
  EXPECT_EQ(named_content(std::move(file), "out.txt"), "A1;1\r\nA1;2\r\nA1;3\r\n");
}

// The bytes written out move into another pending file (an encrypted one, where the old summary
// is), which then takes the file's place: the rest of the group follows them, and the first file
// is gone.
TEST_F(SummaryFileTest, MovedToAnotherFileKeepsItsBytesAndGoesOnThere) {
  SummaryFile file = create();
  group().append("A1;1");
  ASSERT_FALSE(file.write_out(group()));
  group().give_back_stored();
  auto replacement = platform::PendingFile::create(*output, names.source());
  ASSERT_TRUE(replacement);
  ASSERT_FALSE(file.move_to(std::move(replacement.value())));
  EXPECT_EQ(file.state(), SummaryFile::State::written_out);
  group().append("A1;2");
  ASSERT_FALSE(file.complete(group()));
  file.made_durable();
  ASSERT_FALSE(
      file.move_to(std::move(platform::PendingFile::create(*output, names.source()).value())));
  EXPECT_EQ(file.state(), SummaryFile::State::complete) << "durable again only after a flush";
  EXPECT_TRUE(file.holds_all(group()));
  EXPECT_EQ(named_content(std::move(file), "out.txt"), "A1;1\r\nA1;2\r\n");
  std::size_t names_left = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++names_left;
  }
  EXPECT_EQ(names_left, 1u) << "only the named file is left";
}

// An encrypted pending file is encrypted, or it is refused as unsupported and leaves nothing:
// never a plain file in its place. POSIX and Wine show the refusal; NTFS with EFS the file.
TEST_F(SummaryFileTest, AnEncryptedPendingFileIsEncryptedOrRefused) {
  auto created = platform::PendingFile::create(*output, names.source(),
                                               platform::PendingFile::Encryption::encrypted);
  if (created) {
    auto encrypted = platform::is_encrypted(created->file());
    ASSERT_TRUE(encrypted);
    EXPECT_TRUE(*encrypted);
    return;
  }
  EXPECT_EQ(created.error().kind(), io::ErrorKind::Unsupported) << created.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file that does not hold what was written out of the group never counts as complete: the group
// fails instead of being written from what memory still holds.
TEST_F(SummaryFileTest, AFileWithoutTheEntriesWrittenOutFails) {
  SummaryFile first = create();
  group().append("A1;1");
  ASSERT_FALSE(first.write_out(group()));
  group().give_back_stored();
  group().append("A1;2");

  SummaryFile other = create();  // as if the first had been given up
  auto error = other.complete(group());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "the summary file holds 6 of the group's 12 bytes");
  EXPECT_EQ(other.state(), SummaryFile::State::failed);
  EXPECT_FALSE(other.holds_all(group()));
  EXPECT_EQ(other.complete(group())->message(), error->message()) << "it stays failed";

  SummaryFile none;
  ASSERT_TRUE(none.complete(group()));
  EXPECT_EQ(none.state(), SummaryFile::State::failed);
}

// A file that is dropped unnamed leaves nothing in the directory, and gives its lease back.
TEST_F(SummaryFileTest, DroppedUnnamedLeavesNothingAndGivesItsDescriptorBack) {
  platform::DescriptorBudget budget(1);
  {
    auto lease = budget.try_take();
    ASSERT_TRUE(lease);
    auto file = SummaryFile::create(*output, names.source(), std::move(*lease));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->holds_lease());
    group().append("A1;1");
    ASSERT_FALSE(file->complete(group()));
    EXPECT_EQ(budget.free(), 0u);
  }
  EXPECT_EQ(budget.free(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace converter::formats::tessaro
