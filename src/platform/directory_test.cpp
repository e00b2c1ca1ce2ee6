// Tests of directories: names through the listing, links never followed, plain file names.

#include "platform/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "temp_dir.h"

namespace converter::platform {
namespace {

TEST(Directory, NamesRoundTripThroughTheListing) {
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

TEST(Directory, InvalidNamePartsBecomeReplacementCharacters) {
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
TEST(Directory, DirectoriesOpenNeitherFilesNorDirectoriesThroughLinks) {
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

TEST(Directory, PlainFileNames) {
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

}  // namespace
}  // namespace converter::platform
