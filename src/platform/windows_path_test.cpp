// Tests of the extended-length paths, on every platform.

#include "platform/windows_path.h"

#include <gtest/gtest.h>

namespace converter::platform {
namespace {

// The working directory's full path, as Windows gives it, and what a file in it is opened as.
TEST(WindowsPath, FilesInTheWorkingDirectoryGetAbsoluteExtendedLengthPaths) {
  struct Case {
    std::wstring_view working_directory;
    std::wstring_view name;
    std::wstring_view path;
  };
  const Case cases[] = {
      {L"C:\\x", L"log.txt", L"\\\\?\\C:\\x\\log.txt"},
      {L"C:\\Users\\Anwender\\Tessaro", L"Zusammenfassung_1_12345678.txt",
       L"\\\\?\\C:\\Users\\Anwender\\Tessaro\\Zusammenfassung_1_12345678.txt"},
      {L"\\\\server\\share\\x", L"log.txt", L"\\\\?\\UNC\\server\\share\\x\\log.txt"},
      {L"C:\\", L"log.txt", L"\\\\?\\C:\\log.txt"},  // a drive root ends in its backslash
      {L"D:/data", L"a.txt", L"\\\\?\\D:\\data\\a.txt"},
      {L"\\\\?\\C:\\x", L"a.txt", L"\\\\?\\C:\\x\\a.txt"},  // already extended
      // Names are taken as they are: Windows would drop the trailing dot or blank, or open a
      // device, for a path without the prefix.
      {L"C:\\x", L"dot.", L"\\\\?\\C:\\x\\dot."},
      {L"C:\\x", L"blank ", L"\\\\?\\C:\\x\\blank "},
      {L"C:\\x", L"con.txt", L"\\\\?\\C:\\x\\con.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_path(extended_length_path(c.working_directory), c.name), c.path)
        << std::string(c.name.begin(), c.name.end());
  }
}

TEST(WindowsPath, DeepPathsKeepThePrefixAtEveryLevel) {
  std::wstring path = extended_length_path(L"C:\\Users\\Anwender\\Documents\\Tessaro");
  for (int level = 0; level < 40; ++level) path = join_path(path, L"ordner_12345");
  ASSERT_GT(path.size(), 260u);
  EXPECT_TRUE(path.starts_with(L"\\\\?\\C:\\Users\\Anwender\\Documents\\Tessaro\\ordner_12345\\"));
  EXPECT_EQ(path.find(L"\\\\", 1), std::wstring::npos) << "no doubled separators";
}

}  // namespace
}  // namespace converter::platform
