// Tests of the source registry: files by identity, or by path without one.

#include "formats/source_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace converter::formats {
namespace {

TEST(SourceRegistry, KeepsTheFirstPathOfEachFile) {
  SourceRegistry sources;
  const platform::FileIdentity first{1, 10};
  const platform::FileIdentity second{1, 11};
  sources.note(first, "./a.txt");
  sources.note(first, "./link.txt");  // the same file again, by another name
  sources.note(second, "./b.txt");
  ASSERT_NE(sources.find(first), nullptr);
  EXPECT_EQ(*sources.find(first), "./a.txt");
  EXPECT_EQ(*sources.find(second), "./b.txt");
  EXPECT_EQ(sources.find(platform::FileIdentity{2, 10}), nullptr);
  EXPECT_EQ(sources.size(), 2u);
}

// An identity that names no file (a redirector that gives every file the index 0) matches
// nothing, not even itself; the file is still kept by its path, for the names to tell.
TEST(SourceRegistry, AnUnknownIdentityMatchesNothingAndTheFileIsKeptByPath) {
  SourceRegistry sources;
  const platform::FileIdentity none{1, 0, 0, false};
  sources.note(none, "./a.txt");
  sources.note(none, "./b.txt");
  EXPECT_EQ(sources.find(none), nullptr);
  std::vector<std::string> paths;
  sources.for_each_path([&](const std::filesystem::path& path) { paths.push_back(path.string()); });
  EXPECT_EQ(paths, (std::vector<std::string>{"./a.txt", "./b.txt"}));
}

}  // namespace
}  // namespace converter::formats
