#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "temp_dir.h"

namespace converter::platform {
namespace {

TEST(Platform, NamesRoundTripThroughTheListing) {
  converter::testing::TempDir dir;
  const std::string name = "M\xC3\xBCller \xE2\x82\xAC.txt";  // "Müller €.txt"
  auto file = create_for_writing(dir.path() / path_from_utf8(name));
  ASSERT_TRUE(file) << file.error().message();
  file->close();

  auto listing = Directory::open(dir.path());
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  while (auto entry = listing->next()) {
    ASSERT_TRUE(*entry);
    names.push_back(name_to_text(entry->value().name));
  }
  EXPECT_EQ(names, std::vector<std::string>{name});
}

TEST(Platform, InvalidNamePartsBecomeReplacementCharacters) {
#ifdef _WIN32
  std::wstring name = L"a";
  name += static_cast<wchar_t>(0xD800);  // an unpaired surrogate
  name += L"b.txt";
#else
  std::string name =
      "a\xFF"
      "b.txt";
#endif
  EXPECT_EQ(name_to_text(name),
            "a\xEF\xBF\xBD"
            "b.txt");
}

// The walk lists a directory, then opens what it listed; a link put in place of a listed name
// between the two must not be followed. Here the link is in place before the opening.
TEST(Platform, DirectoriesOpenNeitherFilesNorDirectoriesThroughLinks) {
  converter::testing::TempDir dir;
  dir.write("real/inside.txt", "x");
  std::error_code ec;
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "linked_dir", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::filesystem::create_symlink(dir.path() / "real" / "inside.txt", dir.path() / "linked.txt",
                                  ec);
  ASSERT_FALSE(ec);

  auto root = Directory::open(dir.path());
  ASSERT_TRUE(root) << root.error().message();
  const Name real = path_from_utf8("real").native();
  auto real_dir = root->open_directory(real);
  ASSERT_TRUE(real_dir) << real_dir.error().message();
  ASSERT_TRUE(real_dir->open_file(path_from_utf8("inside.txt").native()));

  auto linked_dir = root->open_directory(path_from_utf8("linked_dir").native());
  ASSERT_FALSE(linked_dir);
  auto linked_file = root->open_file(path_from_utf8("linked.txt").native());
  ASSERT_FALSE(linked_file);
#ifndef _WIN32
  // O_NOFOLLOW: the link itself is met, which is neither a directory nor to be followed.
  EXPECT_EQ(linked_dir.error().kind(), io::ErrorKind::NotADirectory);
  EXPECT_EQ(linked_file.error().kind(), io::ErrorKind::FilesystemLoop);
#endif
}

// A replacing file takes over what the user set on the one it replaces.
TEST(Platform, CopyMetadataGivesTheNewFileTheOldOnesAccess) {
  converter::testing::TempDir dir;
  auto old_path = dir.write("old.txt", "old");
#ifdef _WIN32
  ASSERT_TRUE(::SetFileAttributesW(old_path.c_str(), FILE_ATTRIBUTE_HIDDEN));
#else
  ASSERT_EQ(::chmod(old_path.c_str(), 0604), 0);
#endif
  auto old_file = open_existing_for_writing(old_path);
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

TEST(Platform, AFileIndexIsTrustedOnlyWhereItLasts) {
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

TEST(Platform, PlainFileNames) {
  for (std::string_view name :
       {"Zusammenfassung_048274_12345678.txt", "Zusammenfassung_a..b_1.txt", "a b;c,d=e+f~g'h"}) {
    EXPECT_EQ(forbidden_name_character(name), std::nullopt) << name;
  }
  struct Case {
    std::string name;
    char forbidden;
  };
  std::vector<Case> cases = {
      {"a/b", '/'}, {"a\\b", '\\'}, {"../x", '/'}, {std::string("a\0b", 3), '\0'}};
#ifdef _WIN32
  for (char c : std::string_view(":<>\"|?*\x01\x1F", 9)) {
    cases.push_back({std::string("Zusammenfassung_a") + c + "_1.txt", c});
  }
#else
  EXPECT_EQ(forbidden_name_character("a:b<c>d\"e|f?g*h\x01"), std::nullopt) << "valid here";
#endif
  for (const Case& c : cases) EXPECT_EQ(forbidden_name_character(c.name), c.forbidden) << c.name;
}

TEST(Platform, OsErrorMessageAndLabelledForm) {
  // Error numbers differ between platforms; the forms around them do not.
  const int code = 2;
  io::Error error = os_error(code);
  std::string text = os_error_text(code);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(error.message(), text + " (os error 2)");
  EXPECT_EQ(error.kind(), io::ErrorKind::NotFound);
  EXPECT_EQ(error.labelled(), "Os { code: 2, kind: NotFound, message: \"" + text + "\" }");
}

TEST(Platform, SystemMessagesHaveNoLineEnd) {
  for (int code : {1, 2, 5, 13, 21}) {
    std::string text = os_error_text(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
  }
}

}  // namespace
}  // namespace converter::platform
