#pragma once

// A depth-first walk of a directory tree that never follows links and never holds more than a
// fixed number of directories open, however deep the tree.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/expected.h"
#include "base/io_error.h"
#include "platform/platform.h"

namespace converter::formats {

struct WalkEntry {
  std::filesystem::path path;  // the root joined with the names on the way
  platform::Name name;         // the last component
  platform::EntryType type = platform::EntryType::other;  // as listed, links not followed
  // The open directory that listed the entry, valid until the walk's next step; nullptr for the
  // root. Files and directories are opened relative to it, so no link on the way is followed.
  const platform::Directory* parent = nullptr;
};

class DirectoryWalk {
 public:
  explicit DirectoryWalk(std::filesystem::path root,
                         std::size_t max_open_listings = platform::directories_kept_open());

  // Called when the process is out of descriptors and the walk has no directory left to close:
  // gives some back (files of the caller's that wait to be read), false when it cannot.
  void set_release_descriptors(std::function<bool()> release) { m_release = std::move(release); }

  // The next item: the root first, every directory before its contents, the entries of one
  // directory in the order the system lists them. A directory that cannot be opened or listed,
  // or an entry that cannot be read, gives an error item in its place; the walk goes on after it.
  // A directory found to be a link only when it is opened is such an error. Nothing once the walk
  // has ended.
  std::optional<Expected<WalkEntry, io::Error>> next();

  // Opens the file of the entry just given, relative to its directory and never through a link.
  // When the process is out of descriptors, closes the oldest other directory and tries again.
  Expected<platform::File, io::Error> open_file(const WalkEntry& entry,
                                                platform::FileStatus* status = nullptr);

 private:
  using Item = Expected<platform::DirEntry, io::Error>;
  struct Level {
    std::filesystem::path path;
    std::vector<platform::Name> names;             // from the root down to this directory
    std::optional<platform::Directory> directory;  // absent while closed to stay within the bound
    std::optional<platform::FileIdentity> identity;
    bool listed = false;  // the listing has ended; what it gave and is not taken yet is `pending`
    std::deque<Item> pending;
  };
  struct Descend {
    std::filesystem::path path;
    std::vector<platform::Name> names;
  };

  std::optional<Item> take(Level& level);
  // Reads the rest of the oldest open directory below the newest level into memory and closes it.
  // False when there is none.
  bool close_oldest();
  // close_oldest, or else whatever the caller can give back.
  bool free_descriptor();
  // Opens a directory, closing older ones while the process is out of descriptors.
  Expected<platform::Directory, io::Error> open_retrying(
      const std::function<Expected<platform::Directory, io::Error>()>& open);
  Expected<platform::Directory, io::Error> reopen(const Level& level);

  std::filesystem::path m_root;
  std::size_t m_max_open;
  std::size_t m_open = 0;
  bool m_started = false;
  std::optional<Descend> m_descend;  // a directory whose contents come next
  std::vector<Level> m_stack;
  std::function<bool()> m_release;
};

}  // namespace converter::formats
