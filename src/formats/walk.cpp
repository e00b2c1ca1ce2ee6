// The depth-first walk over open directory handles (walk.h).

#include "formats/walk.h"

#include <algorithm>

#include "platform/descriptor_budget.h"

namespace converter::formats {

namespace {

// Each call of next() gives one item and defers the work behind it: a directory is first handed
// out and noted in m_descend, and the following call opens it and pushes a Level. The levels in
// m_stack run from the root to the directory being listed. When handles run short, older levels
// are drained into pending and closed, then opened again by name once the walk returns to them.
// m_waiting marks a step whose state was put back so that it can be repeated.
io::Error changed_error() {
  return io::Error::custom(io::ErrorKind::NotFound,
                           "the directory was replaced while the tree was walked");
}

}  // namespace

DirectoryWalk::DirectoryWalk(std::filesystem::path root, std::size_t max_open_listings)
    : m_root(std::move(root)), m_max_open(max_open_listings == 0 ? 1 : max_open_listings) {}

// Entries read ahead come before the live listing, which keeps the system's order after a level
// was closed. An error item does not end the listing; only an empty result sets listed.
std::optional<DirectoryWalk::Item> DirectoryWalk::take(Level& level) {
  if (!level.pending.empty()) {
    Item item = std::move(level.pending.front());
    level.pending.pop_front();
    return item;
  }
  if (level.listed || !level.directory) return std::nullopt;
  auto item = level.directory->next();
  if (!item) level.listed = true;
  return item;
}

std::size_t DirectoryWalk::open_count() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(m_stack.begin(), m_stack.end(),
                    [](const Level& level) { return level.directory.has_value(); }));
}

bool DirectoryWalk::close_oldest() {
  // Stopping one short of the end spares the newest level, and i + 1 avoids wrapping on an empty
  // stack: with three levels, only 0 and 1 can be closed.
  for (std::size_t i = 0; i + 1 < m_stack.size(); ++i) {
    Level& level = m_stack[i];
    if (!level.directory) continue;
    // The unread entries must be saved before the handle goes, since a reopened directory would
    // list from its beginning again.
    if (!level.listed) {
      while (auto item = level.directory->next()) level.pending.push_back(std::move(*item));
      level.listed = true;
    }
    level.directory.reset();
    return true;
  }
  return false;
}

Expected<platform::Directory, io::Error> DirectoryWalk::open_retrying(
    const std::function<Expected<platform::Directory, io::Error>()>& open) {
  if (open_count() >= m_max_open) close_oldest();
  for (;;) {
    auto directory = open();
    // Each retry has closed one more level, so the loop ends at the latest when close_oldest finds
    // none.
    if (directory || !platform::is_out_of_handles(directory.error()) || !close_oldest()) {
      return directory;
    }
  }
}

Expected<platform::Directory, io::Error> DirectoryWalk::reopen(std::size_t index) {
  // Each name below the nearest open level (or the root) opened without following a link, and
  // the same directory as before at the end.
  std::size_t from = index;  // the first level opened again
  while (from > 0 && !m_stack[from - 1].directory) --from;
  // With index 2 and every level closed, from drops to 0: m_root is opened, then the names of
  // levels 1 and 2, each relative to the handle before it.
  auto directory = from == 0 ? platform::Directory::open(m_root)
                             : m_stack[from - 1].directory->open_directory(m_stack[from].name);
  for (std::size_t i = from + 1; i <= index; ++i) {
    if (!directory) break;
    directory = directory->open_directory(m_stack[i].name);
  }
  if (!directory) return directory;
  auto id = directory->identity();
  const Level& level = m_stack[index];
  // Without both identities nothing shows that this is the same directory, so it counts as
  // replaced.
  if (!id || !level.identity) return changed_error();
  // Where the volume's indices cannot be trusted, the names that led here decide.
  if (id->known && level.identity->known && !(*id == *level.identity)) return changed_error();
  return directory;
}

DirectoryWalk::Result DirectoryWalk::start() {
  m_started = true;
  m_at_root = true;
  m_descend = WalkEntry{m_root, {}, platform::EntryType::directory};
  return Result(WalkEntry{m_root, m_root.native(), platform::EntryType::directory});
}

std::optional<io::Error> DirectoryWalk::descend() {
  // Emptying m_descend first means that a failure other than a lack of handles is reported once,
  // and the next call moves on to the siblings.
  WalkEntry entry = std::move(*m_descend);
  m_descend.reset();
  // The directory that listed it is the newest level, and open: its entry was just given.
  const bool root = m_stack.empty();
  auto directory = open_retrying([&]() -> Expected<platform::Directory, io::Error> {
    if (root) return platform::Directory::open(m_root);
    return m_stack.back().directory->open_directory(entry.name);
  });
  if (!directory) {
    if (platform::is_out_of_handles(directory.error())) {
      m_descend = std::move(entry);
      m_waiting = Waiting::descend;
    }
    return std::move(directory.error());
  }
  auto id = directory->identity();
  // A missing identity does not stop the listing; it matters only if this level is closed and has
  // to be opened again.
  m_stack.push_back(Level{std::move(entry.path),
                          root ? platform::Name() : std::move(entry.name),
                          std::move(directory.value()),
                          id ? std::optional(*id) : std::nullopt,
                          false,
                          {}});
  return std::nullopt;
}

std::optional<DirectoryWalk::Result> DirectoryWalk::next_entry() {
  while (!m_stack.empty()) {
    Level& level = m_stack.back();
    // Taken before any reopening, so a closed level with nothing left is popped without being
    // opened.
    std::optional<Item> item = take(level);
    if (!item) {
      m_stack.pop_back();
      continue;
    }
    if (!*item) return Result(std::move(item->error()));
    if (!level.directory) {
      // Closed earlier to stay within the bound; what it listed is opened relative to it.
      const std::size_t index = m_stack.size() - 1;
      // No level is added or removed in here, so the reference `level` stays valid.
      auto directory = open_retrying([&] { return reopen(index); });
      if (!directory) {
        if (platform::is_out_of_handles(directory.error())) {
          level.pending.push_front(std::move(*item));
          m_waiting = Waiting::reopen;
        } else {
          // One error stands for all the remaining entries; the level is already listed, so the
          // next call pops it.
          level.pending.clear();
        }
        return Result(std::move(directory.error()));
      }
      level.directory = std::move(directory.value());
    }
    platform::DirEntry& listed = item->value();
    // The braces evaluate left to right, so the path is joined before the name is moved away.
    WalkEntry entry{level.path / listed.name, std::move(listed.name), listed.type};
    if (entry.type == platform::EntryType::directory) m_descend = entry;
    return Result(std::move(entry));
  }
  return std::nullopt;
}

std::optional<Expected<WalkEntry, io::Error>> DirectoryWalk::next() {
  if (!m_started) return start();
  m_at_root = false;
  m_waiting = Waiting::no;  // a step that waited is tried again
  if (m_descend) {
    if (auto error = descend()) return Result(std::move(*error));
  }
  return next_entry();
}

void DirectoryWalk::skip_waiting_step() {
  if (m_waiting == Waiting::descend) m_descend.reset();
  // A level waiting to be reopened has been listed to its end, so clearing pending makes the next
  // call leave it.
  if (m_waiting == Waiting::reopen) m_stack.back().pending.clear();
  m_waiting = Waiting::no;
}

Expected<platform::File, io::Error> DirectoryWalk::open_file(const WalkEntry& entry,
                                                             platform::FileStatus* status) {
  // The root is given before any level exists, so there is no parent handle to open it from.
  if (m_at_root || m_stack.empty()) {
    return io::Error::custom(io::ErrorKind::InvalidInput, "is a directory, not a regular file");
  }
  for (;;) {
    // The newest level listed the entry, and close_oldest never closes it.
    auto file = m_stack.back().directory->open_file(entry.name, status);
    if (file || !platform::is_out_of_handles(file.error()) || !close_oldest()) return file;
  }
}

}  // namespace converter::formats
