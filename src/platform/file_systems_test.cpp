// Tests of what the program relies on of each known file system.

#include "platform/file_systems.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace converter::platform {
namespace {

TEST(FileSystems, WrittenOutWithoutSyncOnlyWhereThatIsDocumented) {
  struct Case {
    const wchar_t* name;
    bool without_sync;
  };
  const Case cases[] = {
      {L"NTFS", true},   {L"FAT", true},  {L"FAT32", true}, {L"exFAT", true}, {L"ReFS", false},
      {L"CSVFS", false}, {L"UDF", false}, {L"", false},     {L"ntfs", false}, {L"NTFS ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writes_out_without_sync(c.name, false), c.without_sync)
        << std::string(c.name, c.name + std::wcslen(c.name));
    // A share names the server's file system: never written out without sync.
    EXPECT_FALSE(writes_out_without_sync(c.name, true))
        << std::string(c.name, c.name + std::wcslen(c.name));
  }
}

}  // namespace
}  // namespace converter::platform
