// Tests of files: metadata given to a replacing file, file indices trusted only where they last.

#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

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

}  // namespace
}  // namespace converter::platform
