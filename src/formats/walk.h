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
#include "platform/directory.h"
#include "platform/file.h"

namespace converter::formats {

struct WalkEntry {
  std::filesystem::path path;  // the root joined with the names on the way
  platform::Name name;         // the last component
  platform::EntryType type = platform::EntryType::regular;  // as listed, links not followed
};

class DirectoryWalk {
 public:
  explicit DirectoryWalk(std::filesystem::path root,
                         std::size_t max_open_listings = platform::directories_kept_open());

  // The next item: the root first, every directory before its contents, the entries of one
  // directory in the order the system lists them. A directory that cannot be opened or listed,
  // or an entry that cannot be read, gives an error item in its place; the walk goes on after it.
  // A directory found to be a link only when it is opened is such an error, and so is one that was
  // put in the place of a directory closed earlier. Nothing once the walk has ended.
  //
  // A directory that cannot be opened because the process is out of descriptors, with no
  // directory of the walk's own left to close, gives its error item and the walk stays where it
  // was (waits_for_descriptors()): the next call tries the same step again, once the caller has
  // closed files of its own, or skip_waiting_step() gives the step up and the error item stands.
  std::optional<Expected<WalkEntry, io::Error>> next();
  bool waits_for_descriptors() const noexcept { return m_waiting != Waiting::no; }
  void skip_waiting_step();

  // Opens the file of the entry that next() gave last, relative to the directory that listed it,
  // and never through a link. When the process is out of descriptors, closes the oldest other
  // directory and tries again; with none left, the error is the caller's to act on (close files
  // of its own and call again).
  Expected<platform::File, io::Error> open_file(const WalkEntry& entry,
                                                platform::FileStatus* status = nullptr);

 private:
  using Item = Expected<platform::DirEntry, io::Error>;
  using Result = Expected<WalkEntry, io::Error>;
  struct Level {
    std::filesystem::path path;
    platform::Name name;                           // in the level above; empty for the root
    std::optional<platform::Directory> directory;  // absent while closed to stay within the bound
    std::optional<platform::FileIdentity> identity;
    bool listed = false;  // the listing has ended; what it gave and is not taken yet is `pending`
    std::deque<Item> pending;
  };

  // The three kinds of step: the root, the first step into a directory just given, and the next
  // entry of the newest level.
  Result start();
  std::optional<io::Error> descend();
  std::optional<Result> next_entry();

  std::optional<Item> take(Level& level);
  std::size_t open_count() const noexcept;
  // Reads the rest of the oldest open directory below the newest level into memory and closes it.
  // The newest level, whose entries are being given, is never closed. False when there is none.
  bool close_oldest();
  // Opens a directory, closing older ones while the process is out of descriptors.
  Expected<platform::Directory, io::Error> open_retrying(
      const std::function<Expected<platform::Directory, io::Error>()>& open);
  // Opens the level at `index` again, from the nearest open level above it.
  Expected<platform::Directory, io::Error> reopen(std::size_t index);

  std::filesystem::path m_root;
  std::size_t m_max_open;
  bool m_started = false;
  bool m_at_root = false;              // the root was the item given last
  std::optional<WalkEntry> m_descend;  // a directory whose contents come next
  std::vector<Level> m_stack;
  // The step that waits for descriptors: going into m_descend, or opening the newest level again
  // for the entry put back at the front of its pending ones.
  enum class Waiting { no, descend, reopen };
  Waiting m_waiting = Waiting::no;
};

}  // namespace converter::formats
