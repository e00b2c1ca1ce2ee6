// Tests of files: metadata given to a replacing file, file indices trusted only where they last,
// gathered writes.

#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "temp_dir.h"

namespace converter::platform {
namespace {

// A replacing file takes over what the user set on the one it replaces.
TEST(File, CopyMetadataGivesTheNewFileTheOldOnesAccess) {
  converter::testing::TempDir dir;
  auto old_path = dir.write("old.txt", "old");
#ifdef _WIN32
  ASSERT_TRUE(::SetFileAttributesW(old_path.c_str(), FILE_ATTRIBUTE_HIDDEN));
#else
  ASSERT_EQ(::chmod(old_path.c_str(), 0604), 0);
#endif
  auto directory = Directory::open(dir.path());
  ASSERT_TRUE(directory) << directory.error().message();
  auto old_file = directory->open_existing_for_writing("old.txt");
  ASSERT_TRUE(old_file) << old_file.error().message();
#ifdef _WIN32
  // As a pending file is opened: without the right to change its access list, which a share's
  // "Change" permission does not grant. An access list it inherits, as the old file does, is not
  // given to it again, so it needs none.
  File new_file(reinterpret_cast<std::intptr_t>(
      ::CreateFileW((dir.path() / "new.txt").c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)));
  ASSERT_TRUE(new_file.handle() != reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE));
#else
  auto created = create_for_writing(dir.path() / "new.txt");
  ASSERT_TRUE(created) << created.error().message();
  File new_file = std::move(created.value());
#endif
  auto changed = copy_metadata(*old_file, new_file);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  // What the two have in common is left alone: a second copy changes nothing, so a file that
  // keeps what a new file has anyway needs no flush of its own.
  auto again = copy_metadata(*old_file, new_file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  new_file.close();
#ifdef _WIN32
  DWORD attributes = ::GetFileAttributesW((dir.path() / "new.txt").c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN) << attributes;
#else
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
#endif
}

TEST(File, AFileIndexIsTrustedOnlyWhereItLasts) {
  constexpr std::uint64_t k_ones = ~std::uint64_t{0};
  constexpr VolumeFacts k_local{false, false};
  struct Case {
    const char* what;
    std::uint64_t low;
    std::uint64_t high;
    VolumeFacts volume;
    bool lasts;
  };
  const Case cases[] = {
      {"64 bits: zero", 0, 0, k_local, false},
      {"64 bits: all ones", k_ones, 0, k_local, false},
      {"128 bits: all ones", k_ones, k_ones, k_local, false},
      {"64 bits: an NTFS file reference", 0x0001000000001234, 0, k_local, true},
      {"64 bits: all ones but one", k_ones - 1, 0, k_local, true},
      {"128 bits: only the high half set (ReFS)", 0, 0x42, k_local, true},
      {"128 bits: the low half all ones, the high half not", k_ones, 0x42, k_local, true},
      {"local, opens by ID", 0x1234, 0, {false, true}, true},
      {"a share that opens by ID", 0x1234, 0, {true, true}, true},
      {"a share that does not (remote desktop, VM folder)", 0x1234, 0, {true, false}, false},
      {"a share that opens by ID, index none", 0, 0, {true, true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_lasting_file_index(c.low, c.high, c.volume), c.lasts) << c.what;
  }
}

std::string content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pieces empty, small, larger than a gathering buffer, and more of them than one call takes.
TEST(File, GatheredPiecesReachTheFileWholeAndInOrder) {
  std::vector<std::string> texts;
  for (std::size_t size : {0, 1, 100, 0, 70000, 8192, 3}) texts.push_back(std::string(size, 'a'));
  for (int i = 0; i < 200; ++i) texts.push_back(std::to_string(i) + ";");
  std::string expected;
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].empty()) texts[i].back() = static_cast<char>('A' + i % 26);
    pieces.push_back(texts[i]);
    expected += texts[i];
  }
  converter::testing::TempDir dir;
  auto file = create_for_writing(dir.path() / "out.txt");
  ASSERT_TRUE(file);
  std::uint64_t written = 0;
  EXPECT_FALSE(write_all_gathered(*file, pieces, &written));
  EXPECT_EQ(written, expected.size());
  EXPECT_FALSE(write_all_gathered(*file, {}, &written));
  EXPECT_EQ(written, 0u);
  ASSERT_FALSE(close_checked(*file));
  EXPECT_EQ(content_of(dir.path() / "out.txt"), expected);
}

#ifndef _WIN32
// A file that can take no more in the middle of a piece (here its size limit, as a full disk
// would): the bytes that reached it are counted, and they are the pieces' first bytes.
TEST(File, AGatheredWriteCutShortCountsWhatReachedTheFile) {
  std::vector<std::string> texts;
  std::string all;
  for (int i = 0; i < 100; ++i) {
    texts.push_back(std::string(1000, static_cast<char>('a' + i % 26)));
    all += texts.back();
  }
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());
  for (rlim_t limit : {rlim_t{1}, rlim_t{999}, rlim_t{1000}, rlim_t{64500}, rlim_t{99999}}) {
    converter::testing::TempDir dir;
    auto file = create_for_writing(dir.path() / "out.txt");
    ASSERT_TRUE(file);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit cut = before;
    cut.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
    std::uint64_t written = 0;
    const auto error = write_all_gathered(*file, pieces, &written);
    ::setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_TRUE(error) << limit;
    EXPECT_EQ(written, limit);
    close_checked(*file);
    EXPECT_EQ(content_of(dir.path() / "out.txt"), all.substr(0, limit)) << limit;
  }
}
#endif

}  // namespace
}  // namespace converter::platform
