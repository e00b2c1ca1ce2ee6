#pragma once

// A depth-first walk of a directory tree that never follows links and never holds more than a
// fixed number of directory listings open, however deep the tree.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/expected.h"
#include "base/io_error.h"
#include "platform/platform.h"

namespace converter::formats {

struct WalkEntry {
  std::filesystem::path path;               // the root joined with the names on the way
  std::filesystem::path::string_type name;  // the last component
  platform::EntryType type = platform::EntryType::other;  // as listed, links not followed
};

class DirectoryWalk {
 public:
  static constexpr std::size_t k_default_open_listings = 10;

  explicit DirectoryWalk(std::filesystem::path root,
                         std::size_t max_open_listings = k_default_open_listings);

  // The next item: the root first, every directory before its contents, the entries of one
  // directory in the order the system lists them. A directory that cannot be listed, or an entry
  // that cannot be read, gives an error item in its place; the walk goes on after it. Nothing
  // once the walk has ended.
  std::optional<Expected<WalkEntry, io::Error>> next();

 private:
  using Item = Expected<platform::DirEntry, io::Error>;
  struct Level {
    std::filesystem::path directory;
    std::optional<platform::DirListing> listing;  // absent once the rest is read into `pending`
    std::deque<Item> pending;
  };

  std::optional<Item> take(Level& level);
  void close_oldest_listing();

  std::filesystem::path m_root;
  std::size_t m_max_open;
  std::size_t m_open = 0;
  bool m_started = false;
  std::optional<std::filesystem::path> m_descend;  // a directory whose contents come next
  std::vector<Level> m_stack;
};

}  // namespace converter::formats
