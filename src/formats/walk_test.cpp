// Tests of the directory walk: order, links, unlistable and replaced directories, few descriptors.

#include "formats/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "temp_dir.h"

namespace converter::formats {
namespace {

using converter::testing::TempDir;
namespace fs = std::filesystem;

struct Item {
  std::string path;  // relative to the root, '/'-separated
  platform::EntryType type;
  bool operator==(const Item&) const = default;
};

std::vector<Item> walk_all(const fs::path& root, std::size_t max_open) {
  std::vector<Item> items;
  DirectoryWalk walk(root, max_open);
  while (auto item = walk.next()) {
    EXPECT_TRUE(*item) << item->error().message();
    if (!*item) continue;
    items.push_back(
        {item->value().path.lexically_relative(root).generic_string(), item->value().type});
  }
  return items;
}

// Every directory comes right before its whole subtree.
void expect_depth_first(const std::vector<Item>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].type != platform::EntryType::directory || items[i].path == ".") continue;
    std::string prefix = items[i].path + "/";
    std::size_t j = i + 1;
    while (j < items.size() && items[j].path.starts_with(prefix)) ++j;
    for (std::size_t k = j; k < items.size(); ++k) {
      EXPECT_FALSE(items[k].path.starts_with(prefix))
          << items[k].path << " is apart from " << items[i].path;
    }
  }
}

TEST(DirectoryWalk, RootFirstThenDepthFirstWithFewOpenListings) {
  TempDir dir;
  for (std::string_view file : {"a/1.txt", "a/b/2.txt", "a/b/c/3.txt", "a/b/c/d/e/4.txt", "f/5.txt",
                                "f/g/6.txt", "7.txt", "h/i/j/k/l/m/n/8.txt"}) {
    dir.write(file, "x");
  }
  fs::create_directory(dir.path() / "empty");

  auto many = walk_all(dir.path(), 10);
  ASSERT_FALSE(many.empty());
  EXPECT_EQ(many.front(), (Item{".", platform::EntryType::directory}));
  expect_depth_first(many);
  std::set<std::string> paths;
  for (const Item& item : many) paths.insert(item.path);
  EXPECT_EQ(paths.size(), many.size()) << "an item came twice";
  EXPECT_TRUE(paths.count("h/i/j/k/l/m/n/8.txt"));
  EXPECT_TRUE(paths.count("empty"));
  EXPECT_EQ(paths.size(), 1u + 8u + 15u);  // root, files, directories

  // Closing listings early and reading them ahead must not change the order.
  EXPECT_EQ(walk_all(dir.path(), 1), many);
  EXPECT_EQ(walk_all(dir.path(), 2), many);
}

TEST(DirectoryWalk, LinksAreItemsAndNeverFollowed) {
  TempDir dir;
  dir.write("real/inside.txt", "x");
  std::error_code ec;
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked_dir", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(dir.path() / "real" / "inside.txt", dir.path() / "linked.txt", ec);
  ASSERT_FALSE(ec) << ec.message();

  std::map<std::string, platform::EntryType> types;
  for (const Item& item : walk_all(dir.path(), 10)) types[item.path] = item.type;
  EXPECT_EQ(types["linked_dir"], platform::EntryType::symlink);
  EXPECT_EQ(types["linked.txt"], platform::EntryType::symlink);
  EXPECT_EQ(types.count("linked_dir/inside.txt"), 0u);
  EXPECT_EQ(types["real/inside.txt"], platform::EntryType::regular);
}

TEST(DirectoryWalk, UnlistableRootGivesOneErrorAfterItsEntry) {
  TempDir dir;
  DirectoryWalk walk(dir.path() / "missing");
  auto root = walk.next();
  ASSERT_TRUE(root && *root);
  auto error = walk.next();
  ASSERT_TRUE(error);
  ASSERT_FALSE(*error);
  EXPECT_EQ(error->error().kind(), io::ErrorKind::NotFound);
  EXPECT_FALSE(walk.next());
}

// A directory closed to stay within the bound is opened again by name when its turn comes back;
// if another directory has taken its place meanwhile, the rest of it is skipped with an error, and
// nothing of the newcomer is given.
TEST(DirectoryWalk, ADirectoryReplacedWhileClosedIsNotEntered) {
  TempDir dir;
  dir.write("a/b/s1/t/f.txt", "x");
  dir.write("a/b/s2/t/f.txt", "x");
  // With one directory open, b is closed two levels below it, its other entry kept.
  DirectoryWalk walk(dir.path(), 1);
  std::vector<std::string> given;
  std::vector<std::string> errors;
  bool swapped = false;
  while (auto item = walk.next()) {
    if (!*item) {
      errors.push_back(item->error().message());
      continue;
    }
    std::string path = item->value().path.lexically_relative(dir.path()).generic_string();
    given.push_back(path);
    if (!swapped && path.ends_with("/f.txt")) {
      fs::rename(dir.path() / "a" / "b", dir.path() / "a" / "old");
      dir.write("a/b/s3/f.txt", "x");
      swapped = true;
    }
  }
  ASSERT_TRUE(swapped);
  EXPECT_EQ(errors,
            (std::vector<std::string>{"the directory was replaced while the tree was walked"}));
  EXPECT_EQ(given.size(), 6u);  // ".", a, a/b, one of s1 and s2, its t, and t's file
  for (const std::string& path : given) EXPECT_FALSE(path.starts_with("a/b/s3")) << path;
}

#ifndef _WIN32
// The process's descriptors, all taken but for those the walk holds, given back one at a time.
class TakenDescriptors {
 public:
  TakenDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    std::size_t in_use = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++in_use;
    rlimit low = m_saved;
    low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, in_use + 32);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  TakenDescriptors(const TakenDescriptors&) = delete;
  TakenDescriptors& operator=(const TakenDescriptors&) = delete;
  ~TakenDescriptors() {
    for (int fd : m_held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &m_saved);
  }
  void take_all() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) m_held.push_back(fd);
  }
  bool give_back_one() {
    if (m_held.empty()) return false;
    ::close(m_held.back());
    m_held.pop_back();
    return true;
  }

 private:
  rlimit m_saved{};
  std::vector<int> m_held;
};

// Out of descriptors with no directory of its own to close, the walk stays where it is until the
// caller gives some back, and then goes on with nothing lost; a step given up instead loses only
// that directory's contents.
TEST(DirectoryWalk, OutOfDescriptorsWaitsForTheCallerToGiveSomeBack) {
  TempDir dir;
  for (std::string_view file : {"a/1.txt", "a/b/2.txt", "a/b/c/3.txt", "d/4.txt", "d/e/5.txt"}) {
    dir.write(file, "x");
  }
  const auto everything = walk_all(dir.path(), 10);
  const auto path_of = [&](const WalkEntry& entry) {
    return entry.path.lexically_relative(dir.path()).generic_string();
  };

  {
    TakenDescriptors descriptors;
    DirectoryWalk walk(dir.path(), 10);
    std::vector<Item> items;
    int waits = 0;
    descriptors.take_all();
    while (auto item = walk.next()) {
      if (walk.waits_for_descriptors()) {
        ASSERT_FALSE(*item);
        ASSERT_TRUE(descriptors.give_back_one());
        ++waits;
        continue;
      }
      ASSERT_TRUE(*item) << item->error().message();
      items.push_back({path_of(item->value()), item->value().type});
      descriptors.take_all();  // every step finds none free
    }
    EXPECT_EQ(items, everything);
    EXPECT_GT(waits, 0);
  }
  {
    TakenDescriptors descriptors;
    DirectoryWalk walk(dir.path(), 10);
    std::set<std::string> given;
    std::string skipped;
    std::string last;
    descriptors.take_all();
    while (auto item = walk.next()) {
      if (walk.waits_for_descriptors()) {
        if (last == "a") {
          skipped = last;
          walk.skip_waiting_step();  // the error item stands for a's contents
        } else {
          ASSERT_TRUE(descriptors.give_back_one());
        }
        continue;
      }
      if (!*item) continue;
      last = path_of(item->value());
      given.insert(last);
      descriptors.take_all();
    }
    EXPECT_EQ(skipped, "a");
    std::set<std::string> expected;
    for (const Item& item : everything) {
      if (!item.path.starts_with("a/")) expected.insert(item.path);
    }
    EXPECT_EQ(given, expected);
  }
}
#endif

}  // namespace
}  // namespace converter::formats
