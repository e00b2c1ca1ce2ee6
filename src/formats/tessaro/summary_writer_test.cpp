// Tests of the summary writer: names that change meanwhile, sources, failed writes, pending files.

#include "formats/tessaro/summary_writer.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "entries.h"
#include "formats/tessaro/file_names.h"
#include "formats/tessaro/line_format.h"
#include "recording_durability.h"
#include "temp_dir.h"
#include "writing_fixture.h"

namespace converter::formats::tessaro {
namespace {

using converter::testing::Identity;
using converter::testing::identity_at;
using converter::testing::list_for;
using converter::testing::read_file;
using converter::testing::TempDir;
namespace fs = std::filesystem;

const std::string k_name = "Zusammenfassung_A1_12345678.txt";
const std::string k_line = "A1;a;b;c;d;e;12345678;f;g;h;i;j;k";

class SummaryWriterTest : public converter::testing::WritingFixture {
 protected:
  const EntryList& group_with(int lines) {
    EntryList& list = list_for(collector, {"A1", "12345678"});
    for (int i = 0; i < lines; ++i) list.append(k_line);
    return list;
  }
};

std::string summary_of(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += k_line;
    out += "\r\n";
  }
  return out;
}

#ifndef _WIN32
// The name is absent when the directory is listed, and something appears there before the group's
// turn or while the file is written: a link is replaced, never followed, and the rest goes through
// the same checks as a name that was there from the start.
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
  TempDir outside;
  const fs::path outside_file = outside.write("precious.txt", "precious\n");

  struct Case {
    const char* what;
    std::function<void()> appear;
    std::string error;  // empty: written
  };
  const Case cases[] = {
      // A link made meanwhile is never followed: the name gets the summary in the link's place.
      {"a link to a source", [&] { fs::create_symlink("sub/data.txt", at(k_name)); }, ""},
      {"a link to a file outside", [&] { fs::create_symlink(outside_file, at(k_name)); }, ""},
      {"a second name of a source", [&] { fs::create_hard_link(source, at(k_name)); },
       "the file is the source file ./sub/data.txt read in this run; writing it would replace "
       "that source"},
      {"a directory", [&] { fs::create_directory(at(k_name)); }, "Is a directory (os error 21)"},
      {"another run's summary", [&] { write_here(k_name, "A1;old\r\n"); }, ""},
  };
  for (const bool before_turn : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (before_turn ? ", before the turn" : ", before the commit"));
      fs::remove_all(at(k_name));
      auto out = output();
      ASSERT_TRUE(out);
      SummaryWriter writer(*out, sources, durability);
      bool appeared = false;
      if (before_turn) {
        c.appear();
        appeared = true;
      }
      writer.set_before_commit([&](const std::string& name) {
        EXPECT_EQ(name, k_name);
        if (!std::exchange(appeared, true)) c.appear();  // once: the name is looked at again
      });
      auto error = writer.write(k_name, entries);
      EXPECT_EQ(read_file(source), source_text);
      EXPECT_EQ(read_file(outside_file), "precious\n");
      if (c.error.empty()) {
        EXPECT_FALSE(error) << error->message();
        EXPECT_EQ(read_here(k_name), summary_of(3));
        EXPECT_FALSE(fs::is_symlink(at(k_name)));
      } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), c.error);
      }
      EXPECT_EQ(names_here(), (std::set<std::string>{"sub", k_name})) << "nothing left beside";
    }
  }
}

#endif

// An identity that a source had, met again at a summary name with one name while the source's path
// holds another file or nothing: the system numbered the file alike once the source was gone (a
// sync client took it away, say). It is no source, and is replaced; a source still at its path
// is refused.
TEST_F(SummaryWriterTest, AnIdentityGivenAgainAfterTheSourceWentIsNoSource) {
  struct Case {
    const char* what;
    std::function<fs::path()> source_path;
    bool refused;
  };
  const Case cases[] = {
      {"the source is gone", [&] { return dir.path() / "gone.txt"; }, false},
      {"another file at the source's path", [&] { return dir.write("other.txt", "other\n"); },
       false},
      {"the source at its path", [&] { return at(k_name); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_here(k_name, "old\r\n");
    auto out = output();
    ASSERT_TRUE(out);
    std::optional<Identity> id = identity_at(*out, k_name);
    ASSERT_TRUE(id);
    SourceRegistry registry;
    registry.note(*id, c.source_path());
    SummaryWriter writer(*out, registry, durability);
    Collector one{k_group_shape};
    EntryList& entries = list_for(one, {"A1", "12345678"});
    entries.append(k_line);
    auto error = writer.write(k_name, entries);
    EXPECT_EQ(error.has_value(), c.refused);
    EXPECT_EQ(read_here(k_name), c.refused ? "old\r\n" : summary_of(1));
  }
}

// A group whose entries were written out while reading comes with the file that holds them, or
// it fails: it is never written from what memory still holds.
TEST_F(SummaryWriterTest, AGroupWrittenOutWithoutItsFileFails) {
  write_here(k_name, "old\r\n");
  EntryList& entries = list_for(collector, {"A1", "12345678"});
  entries.append(k_line);
  entries.give_back_stored();  // as after a write-out whose file is not handed over
  entries.append(k_line);
  auto out = output();
  ASSERT_TRUE(out);
  SummaryWriter writer(*out, sources, durability);
  auto error = writer.write(k_name, entries);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), io::ErrorKind::InvalidData);
  EXPECT_EQ(read_here(k_name), "old\r\n");
  EXPECT_EQ(names_here(), std::set<std::string>{k_name});
}

#ifndef _WIN32
// A file written in place that the system reports as failed only when it is closed (as NFS may)
// is a failed write, not a written one: the close is checked. The descriptor is closed behind the
// writer's back, so that its own close fails.
TEST_F(SummaryWriterTest, AFailedCloseOfAFileWrittenInPlaceIsAFailedWrite) {
  write_here("elsewhere", "old\r\n");
  fs::create_symlink("elsewhere", at(k_name));  // written in place, through the link
  durability.after_flush = [](platform::File& file) { ::close(static_cast<int>(file.handle())); };
  auto out = output();
  ASSERT_TRUE(out);
  SummaryWriter writer(*out, sources, durability);
  auto error = writer.write(k_name, group_with(2));
  ASSERT_TRUE(error) << "the failed close was taken for success";
  EXPECT_EQ(error->message(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(read_here("elsewhere"), summary_of(2));
}
#endif

TEST_F(SummaryWriterTest, ReplacesWholeAndLeavesNothingBeside) {
  write_here(k_name, std::string(5000, 'o'));
#ifndef _WIN32
  ASSERT_EQ(::chmod(at(k_name).c_str(), 0640), 0);
#endif
  auto out = output();
  ASSERT_TRUE(out);
  SummaryWriter writer(*out, sources, durability);
  EXPECT_FALSE(writer.write(k_name, group_with(2)));
  EXPECT_EQ(read_here(k_name), summary_of(2));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(at(k_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
  EXPECT_EQ(names_here(), std::set<std::string>{k_name});
  // Written once in this run: the second group under the same name is refused.
  auto again = writer.write(k_name, group_with(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message(), "the file is the summary file " + k_name +
                                  " written earlier in this run; writing it would replace "
                                  "that file's entries");
}

// The pending files this run made while reading are its own, held as a live run holds them; they
// are not even opened. Here they are not held, so that opening them would remove them.
TEST_F(SummaryWriterTest, LeavesTheRunsOwnPendingFilesUnopened) {
  PendingNames own(true);
  const std::string mine = own.source()();
  const std::string abandoned = pending_file_name(0x1111111111111111ULL);
  write_here(mine, "partial");
  write_here(abandoned, "partial");
  EXPECT_TRUE(own.gave(mine));
  EXPECT_FALSE(own.gave(abandoned));
  {
    auto out = output();
    SummaryWriter writer(*out, sources, durability, &own);
  }
  EXPECT_EQ(names_here(), std::set<std::string>{mine});
}

#ifndef _WIN32
// Only files of the pending files' own pattern that no live run holds are removed: one that
// stopped before its name, and one that stopped between the link that gave it its summary name and
// the removal of its pending name (the summary keeps its file). Nothing else.
TEST_F(SummaryWriterTest, RemovesOnlyAbandonedPendingFiles) {
  const std::string abandoned = pending_file_name(0x1111111111111111ULL);
  const std::string held = pending_file_name(0x2222222222222222ULL);
  const std::string linked = pending_file_name(0x3333333333333333ULL);
  const std::string fifo = pending_file_name(0x4444444444444444ULL);
  const std::string symlink = pending_file_name(0x5555555555555555ULL);
  const std::string directory = pending_file_name(0x6666666666666666ULL);
  const std::string three_names = pending_file_name(0x7777777777777777ULL);
  const std::string held_linked = pending_file_name(0x8888888888888888ULL);
  const std::string user = "Zusammenfassung_Notizen.tessaro-tmp";
  const std::string old_style = k_name + ".tessaro-tmp";
  for (const std::string& name :
       {abandoned, held, linked, three_names, held_linked, user, old_style}) {
    write_here(name, "partial");
  }
  write_here(linked, "complete\r\n");
  fs::create_hard_link(at(linked), at(k_name));
  fs::create_hard_link(at(three_names), at("second"));
  fs::create_hard_link(at(three_names), at("third"));
  fs::create_hard_link(at(held_linked), at("Zusammenfassung_B2_12345678.txt"));
  ASSERT_EQ(::mkfifo(at(fifo).c_str(), 0644), 0);
  fs::create_symlink(user, at(symlink));
  fs::create_directory(at(directory));
  int lock = ::open(at(held).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0) << "as a live run holds its pending file";
  int lock_linked = ::open(at(held_linked).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(lock_linked, LOCK_EX), 0) << "a live run between its link and its unlink";

  std::set<std::string> before = names_here();
  {
    auto out = output();
    SummaryWriter writer(*out, sources, durability);
  }
  std::set<std::string> expected = before;
  expected.erase(abandoned);
  expected.erase(linked);
  EXPECT_EQ(names_here(), expected);
  EXPECT_EQ(read_here(user), "partial");
  EXPECT_EQ(read_here(k_name), "complete\r\n") << "the summary keeps the file";
  EXPECT_EQ(fs::hard_link_count(at(k_name)), 1u);

  ::close(lock);
  ::close(lock_linked);
  {
    auto out = output();
    SummaryWriter writer(*out, sources, durability);
  }
  expected.erase(held);
  expected.erase(held_linked);
  EXPECT_EQ(names_here(), expected);
}

#endif

}  // namespace
}  // namespace converter::formats::tessaro
